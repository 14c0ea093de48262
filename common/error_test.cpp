/*
 * Checks that report() lays out no cause, one cause and several causes differently, that what() is
 * the outermost message, and that the chain keeps its order.
 */
#include "common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ErrorTest, ReportFormatsTheCauseChain) {
  struct Case {
    Error error;
    const char* expected;
  };
  const Case cases[] = {
      {Error("Unknown command. Use --help."), "Error: Unknown command. Use --help.\n"},
      {Error("Invalid server origin.", Error("relative URL without a base")),
       "Error: Invalid server origin.\n\nCaused by:\n    relative URL without a base\n"},
      {Error("outer", Error("middle", Error("inner"))),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.expected);
}

TEST(ErrorTest, OutermostMessageIsWhatAndChainKeepsOrder) {
  // Error::system(EEXIST) supplies the C library's text for the code, which becomes the second and
  // last link of this chain.
  Error e("Could not publish credentials without overwriting.", Error::system(EEXIST));
  EXPECT_STREQ(e.what(), "Could not publish credentials without overwriting.");
  ASSERT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.chain()[1], "File exists");
  // With a path, the path follows the system text after a colon and becomes the single message.
  EXPECT_EQ(Error::system(ENOENT, "/x/y").message(), "No such file or directory: /x/y");
}

}  // namespace
}  // namespace common
