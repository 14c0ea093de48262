#include "voice/control/unicode.h"

#include <gtest/gtest.h>

namespace voice::unicode {
namespace {

TEST(UnicodeTest, ValidUtf8) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA4", true},  // é, em dash, a 4-byte emoji
      {"\xC3", false},                                      // cut short
      {"\xC0\xAF", false},                                  // overlong '/'
      {"\xED\xA0\x80", false},                              // a surrogate
      {"\xF4\x90\x80\x80", false},                          // past U+10FFFF
      {"ok\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
TEST(UnicodeTest, AlphanumericCoversLettersAndNumbersOfEveryScript) {
  struct Case {
    char32_t c;
    bool alnum;
  } cases[] = {
      {U'a', true},
      {U'Z', true},
      {U'7', true},
      {U'\u0119', true} /* ę */,
      {U'\u0663', true} /* Arabic-Indic three */,
      {U'\u2167', true} /* Roman numeral eight */,
      {U'\u00bd', true} /* one half */,
      {U'!', false},
      {U' ', false},
      {U'-', false},
      {U'_', false},
      {U'\u2019', false} /* right quote */,
  };
  for (const auto& c : cases) EXPECT_EQ(is_alphanumeric(c.c), c.alnum) << static_cast<uint32_t>(c.c);
}

}  // namespace voice::unicode
