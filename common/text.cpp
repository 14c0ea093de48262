/*
 * Byte-level helpers for trimming, splitting, ASCII case and hexadecimal digits, plus Unicode
 * lower-casing through ICU.
 */
#include "common/text.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace common {

std::string_view trim(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  // Once a kept character exists the last one is found too: "  ab " gives first 2, last 3, length
  // 2.
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    // With at at npos, substr takes the rest, giving the final piece.
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Uses the constexpr char overload from the header per byte.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Sizes are compared first since this std::equal reads b for as long as a.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string unicode_lower(std::string_view utf8) {
  std::string out;
  // Converted to UTF-16, lowered in the root locale and written back as UTF-8 into out.
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

}  // namespace common
