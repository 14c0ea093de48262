/*
 * Captures standard error around one log call and checks it holds exactly the prefixed message and
 * a single line feed.
 */
#include "voice/control/log.h"

#include <gtest/gtest.h>

namespace voice {
namespace {

TEST(LogTest, WritesTheLineToStandardError) {
  testing::internal::CaptureStderr();
  log("speaker: local Kokoro on 127.0.0.1:8788");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[quarn-voice] speaker: local Kokoro on 127.0.0.1:8788\n");
}

}  // namespace
}  // namespace voice
