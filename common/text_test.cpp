/*
 * Table-driven checks of the text helpers, each failure printing the input that caused it.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(TextTest, Trim) {
  struct Case {
    std::string_view text, chars, expected;
  } cases[] = {
      {"  a b \t", kAsciiSpace, "a b"},
      {"\v\f\r\n x\n", kAsciiSpace, "x"},
      {" \t\n", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"\xC2\xA0x\xC2\xA0", kAsciiSpace, "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII space
      {"\t value \r\n", " \t", "value \r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text, c.chars), c.expected) << c.text;
}

TEST(TextTest, Split) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split("", ':'), Pieces{""});
  EXPECT_EQ(split("a", ':'), Pieces{"a"});
  // Doubled and trailing separators each leave an empty piece.
  EXPECT_EQ(split("/usr/bin::/bin:", ':'), (Pieces{"/usr/bin", "", "/bin", ""}));
  // A leading separator gives an empty first piece.
  EXPECT_EQ(split("/api/x", '/'), (Pieces{"", "api", "x"}));
}

TEST(TextTest, AsciiCaseKeepsOtherBytes) {
  EXPECT_EQ(ascii_lower("Content-LENGTH: 5"), "content-length: 5");
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // É stays, T lowers
  EXPECT_EQ(ascii_upper("inv-7 \xC3\xA9x"), "INV-7 \xC3\xA9X");      // é stays, x uppers
  EXPECT_EQ(ascii_lower(""), "");
  EXPECT_TRUE(equal_ignoring_ascii_case("Transfer-Encoding", "transfer-ENCODING"));
  EXPECT_TRUE(equal_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equal_ignoring_ascii_case("gbp", "gbpx"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é differ beyond ASCII
  EXPECT_FALSE(equal_ignoring_ascii_case("@", "`"));                // one apart from A and a, but not letters
}

TEST(TextTest, UnicodeLowerCasing) {
  struct Case {
    std::string_view text, expected;
  } cases[] = {
      {"\xC3\x84rger", "\xC3\xA4rger"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xC4\xB0X", "i\xCC\x87x"},  // İ keeps its dot as U+0307 outside Turkish
      {"ABC-9", "abc-9"},
      {"\xFF"
       "A",
       "\xEF\xBF\xBD"
       "a"},
  };
  // The cases cover final sigma, a dotted capital outside Turkish, plain ASCII and an ill-formed
  // byte.
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.expected) << c.text;
}

TEST(TextTest, Hex) {
  for (char c : std::string_view("09afAF")) EXPECT_TRUE(is_hex_digit(c)) << c;
  // Characters just outside each digit and letter range.
  for (char c : std::string_view("g/:@`G ")) EXPECT_FALSE(is_hex_digit(c)) << c;
  const std::pair<char, int> values[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},   {'F', 15},
                                         {'g', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'\xC3', -1}};
  for (auto [c, value] : values) EXPECT_EQ(hex_digit_value(c), value) << c;
}

}  // namespace
}  // namespace common
