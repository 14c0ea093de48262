#pragma once
// UTF-8 checks for text that arrives as bytes (arguments, environment, files, child output).

#include <string>
#include <string_view>
#include <vector>

namespace common {

bool is_valid_utf8(std::string_view bytes);
/// The bytes with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

/// The code point that starts at byte `i` (< text.size()) and, in `*length`, how many bytes it
/// takes; an invalid sequence is U+FFFD over its maximal invalid subpart, as in utf8_lossy.
char32_t utf8_decode_at(std::string_view text, size_t i, size_t* length);
/// Code points of the text; invalid sequences become U+FFFD as in utf8_lossy.
std::u32string utf8_decode(std::string_view bytes);

/// The first `max_chars` code points of `text`, or all of it when it is shorter; a sequence is
/// never cut. An invalid sequence counts as one code point, as in utf8_lossy.
std::string_view utf8_prefix(std::string_view text, size_t max_chars);

/// Appends the UTF-8 form of one code point.
void utf8_append(std::string& out, char32_t code_point);

/// The Unicode White_Space property of one character.
bool is_white_space(char32_t c);

/// `text` without the Unicode white space (the White_Space property) at either end. Bytes that
/// are not well-formed UTF-8 count as non-space; a text of 2 GiB or more is returned untrimmed.
std::string_view trim_white_space(std::string_view text);

/// The words of a text: the pieces between runs of Unicode white space, in order, none empty.
/// Invalid bytes count as other characters.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace common
