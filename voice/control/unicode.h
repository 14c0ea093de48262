#pragma once
// Unicode text helpers of quarn-voice. The only module that sees ICU.

#include <string>
#include <string_view>

namespace voice::unicode {

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view text);

/// `text` without the Unicode white space (the White_Space property) at either end. Bytes that
/// are not well-formed UTF-8 count as non-space; a text of 2 GiB or more is returned untrimmed.
std::string_view trim(std::string_view text);

/// The text with every character mapped to its Unicode (simple) lower case. Bytes that are not
/// well-formed UTF-8 become U+FFFD.
std::string lower(std::string_view text);

/// The Unicode Alphabetic and White_Space properties of one character.
bool is_alphabetic(char32_t c);
bool is_white_space(char32_t c);

/// A letter (Alphabetic) or a number of any kind (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

}  // namespace voice::unicode
