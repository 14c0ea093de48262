/*
 * Checks voice_id against every listed name, and against names that must map to the fallback id 3.
 */
#include "voice/speaker.h"

#include <gtest/gtest.h>

namespace voice::speaker {
namespace {

TEST(SpeakerTest, VoiceIds) {
  struct Case {
    std::string_view name;
    int32_t id;
  } cases[] = {
      {"af_alloy", 0}, {"af_aoede", 1},  {"af_bella", 2}, {"af_heart", 3}, {"af_jessica", 4},
      {"af_kore", 5},  {"af_nicole", 6}, {"af_nova", 7},  {"af_river", 8}, {"af_sarah", 9},
      {"af_sky", 10},  {"AF_SKY", 3},    {"", 3},         {"am_adam", 3},  {"af_sky ", 3},
  };
  // A different case, a trailing space, another voice and the empty name all fall back to 3.
  for (const auto& c : cases) EXPECT_EQ(voice_id(c.name), c.id) << c.name;
}

}  // namespace
}  // namespace voice::speaker
