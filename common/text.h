#pragma once
// Small text helpers: trimming, splitting, Unicode lower-casing and the hexadecimal digit check.
// ASCII lower-casing is common::ascii_lower in utf8.h.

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

/// Full Unicode lower-casing of UTF-8 text in the root locale (the final sigma rule applies, the
/// Turkish dotless i does not). Ill-formed sequences become U+FFFD.
std::string unicode_lower(std::string_view utf8);

/// 0-9, a-f or A-F.
bool is_hex_digit(char c);

// Lower-case hexadecimal text: common::is_lower_hex in crypto.h.

}  // namespace common
