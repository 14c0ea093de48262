#pragma once
// Small text helpers: trimming, splitting, ASCII and Unicode letter case and the hexadecimal digit
// check.

#include <string>
#include <string_view>
#include <vector>

namespace common {

/// The ASCII white space of the C locale: space, tab, line feed, carriage return, vertical tab
/// and form feed.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

/// `text` without leading and trailing characters from `chars`.
std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace);

/// Every piece between separators, empty ones included: n separators give n + 1 pieces, so an
/// empty text is one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

/// ASCII letters in the other case; every other byte unchanged, so byte positions and UTF-8 text
/// survive.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

/// Whether two texts are the same but for the case of ASCII letters.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

/// Full Unicode lower-casing of UTF-8 text in the root locale (the final sigma rule applies, the
/// Turkish dotless i does not). Ill-formed sequences become U+FFFD.
std::string unicode_lower(std::string_view utf8);

/// 0-9, a-f or A-F.
bool is_hex_digit(char c);

/// The value of a hexadecimal digit in either case, or -1 for any other character.
int hex_digit_value(char c);

// Lower-case hexadecimal text: common::is_lower_hex in crypto.h.

}  // namespace common
