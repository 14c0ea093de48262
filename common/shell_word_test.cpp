/*
 * Checks shell_word against a table of safe characters, spaces, an embedded quote, command
 * substitution, bytes above ASCII and empty text.
 */
#include "common/shell_word.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ShellWordTest, PlainWordsStayAndOthersAreQuoted) {
  const struct {
    std::string text, word;
  } cases[] = {
      {"/home/ann/.local/state", "/home/ann/.local/state"},
      {"a@b%c+d=e:f,g.h/i-j_k", "a@b%c+d=e:f,g.h/i-j_k"},
      {"/home/ann/my files", "'/home/ann/my files'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf x)", "'$(rm -rf x)'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"", "''"},
  };
  // The input is printed on failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(shell_word(c.text), c.word) << c.text;
}

}  // namespace
}  // namespace common
