#include "common/utf8.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Utf8Test, ValidityAndReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // truncated: one replacement
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Utf8Test, DecodeAndAppendRoundTrip) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_decode(text), (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  std::string back;
  for (char32_t c : utf8_decode(text)) utf8_append(back, c);
  EXPECT_EQ(back, text);
  EXPECT_EQ(utf8_decode("x\xFFy"), (std::u32string{U'x', 0xFFFD, U'y'}));
}

TEST(Utf8Test, SplitWhiteSpace) {
  // U+00A0 no-break space, U+3000 ideographic space, U+2028 line separator are White_Space;
  // U+200B zero-width space is not.
  struct Case {
    std::string in;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"  one  two\tthree\n", {"one", "two", "three"}},
      {"\xC2\xA0\xC3\xA9t\xC3\xA9\xE3\x80\x80x", {"\xC3\xA9t\xC3\xA9", "x"}},
      {"a\xE2\x80\xA8"
       "b",
       {"a", "b"}},
      {"\xE2\x80\x8B"
       "x ",
       {"\xE2\x80\x8B"
        "x"}},
      {"\xFF x \xFF", {"\xFF", "x", "\xFF"}},
  };
  for (const auto& c : cases) {
    const auto words = split_white_space(c.in);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words) << c.in;
  }
}

}  // namespace
TEST(Utf8Test, TrimWhiteSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  hello world \n", "hello world"},
      {"\t\r\n", ""},
      {"", ""},
      {"\xE3\x80\x80wide\xC2\xA0", "wide"},  // U+3000 ideographic space, U+00A0 no-break space
      {"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},  // U+200B zero-width space is not White_Space
      {" \xFF ", "\xFF"},                    // ill-formed bytes stay
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8Test, PrefixNeverCutsASequence) {
  struct Case {
    std::string_view in;
    size_t max_chars;
    std::string_view out;
  } cases[] = {
      {"hello", 3, "hel"},
      {"hi", 3, "hi"},
      {"", 3, ""},
      {"abc", 0, ""},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       3, "Gr\xC3\xBC"},                                                        // ü is two bytes
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2, "\xE2\x82\xAC\xE2\x82\xAC"},  // € is three
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},                             // an emoji is four
      {"\xFF\xFE"
       "ab",
       3,
       "\xFF\xFE"
       "a"},                          // each invalid byte counts as one
      {"a\xE2\x82", 5, "a\xE2\x82"},  // so does a sequence cut short at the end
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8_prefix(c.in, c.max_chars), c.out) << testing::PrintToString(c.in) << " " << c.max_chars;
}

}  // namespace common
