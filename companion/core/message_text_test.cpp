/*
 * Checks sanitize_message_text against a table of inputs. The cases cover runs of control,
 * zero-width, direction and Unicode space characters collapsing to one blank, leading separators
 * dropped, and the max_chars cap counted in code points after collapsing, including a cap of zero.
 */
#include "companion/core/message_text.h"

#include <gtest/gtest.h>

namespace companion {
namespace {

TEST(SanitizeMessageTextTest, SeparatorsCollapseAndLimitsHold) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"  hello \t\n world  ", 100, "hello world"},
      {"a\x01\x7f"
       "b",
       100, "a b"},
      {"zero\xE2\x80\x8Bwidth\xEF\xBB\xBF"
       "end",
       100, "zero width end"},  // U+200B, U+FEFF
      {"rtl\xE2\x80\xAE"
       "override\xE2\x81\xA6x",
       100, "rtl override x"},  // U+202E, U+2066
      {"nbsp\xC2\xA0"
       "and\xE3\x80\x80ideo",
       100, "nbsp and ideo"},         // U+00A0, U+3000
      {"\xC2\x85next", 100, "next"},  // NEL at the start
      {"abcdef", 3, "abc"},
      {"ab  cd", 3, "ab"},                                          // "ab " trimmed
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},  // characters, not bytes
      {"anything", 0, ""},
      {"[QUARN] keeps its start", 100, "[QUARN] keeps its start"},
  };
  // Each expectation is tagged with its input, so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(sanitize_message_text(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace companion
