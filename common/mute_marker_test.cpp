/*
 * Checks the order in which the state folder's variables are tried, and that the voice counts as
 * muted only while a file exists at the marker path.
 */
#include "common/mute_marker.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace common {
namespace {

using test::ScopedEnv;

TEST(MuteMarkerTest, StateFolderOrder) {
  const struct {
    const char* xdg_state;
    const char* home;
    const char* local;
    std::optional<std::string> marker;
  } cases[] = {
      {"/s", "/h", "/l", "/s/quarn/voice-muted"},
      {"relative", "/h", "/l", "/h/.local/state/quarn/voice-muted"},
      {nullptr, "/h", "/l", "/h/.local/state/quarn/voice-muted"},
      {nullptr, nullptr, "/l", "/l/quarn/voice-muted"},
      {"", nullptr, nullptr, std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  // Each case sets or clears all three variables, so no value from an earlier case or from the
  // test's own environment carries over.
  for (const auto& c : cases) {
    ScopedEnv state("XDG_STATE_HOME", c.xdg_state), home("HOME", c.home), local("LOCALAPPDATA", c.local);
    const auto marker = mute_marker();
    EXPECT_EQ(marker ? std::optional<std::string>(marker->string()) : std::nullopt, c.marker);
    // The test expects no marker at any of these paths, so every case reads as unmuted.
    EXPECT_FALSE(voice_muted());
  }
}

TEST(MuteMarkerTest, MutedWhileTheMarkerExists) {
  test::TempDir dir;
  ScopedEnv state("XDG_STATE_HOME", dir.path().c_str());
  EXPECT_FALSE(voice_muted());
  // Only the file's existence matters; its content is never read.
  test::write_text(dir / "quarn/voice-muted", "muted from the QUARN panel\n");
  EXPECT_TRUE(voice_muted());
}

}  // namespace
}  // namespace common
