/*
 * Wraps the common UTF-8 helpers and ICU character properties as voice::unicode functions; lower
 * decodes to code points, maps each through ICU's simple lower case and encodes the result again.
 */
#include "voice/control/unicode.h"

#include "common/utf8.h"

#include <unicode/uchar.h>

namespace voice::unicode {

bool valid_utf8(std::string_view text) { return common::is_valid_utf8(text); }

std::string_view trim(std::string_view text) { return common::trim_white_space(text); }

std::string lower(std::string_view text) {
  std::string out;
  // Only a size hint: lower case can change a character's encoded length.
  out.reserve(text.size());
  for (char32_t c : common::utf8_decode(text))
    common::utf8_append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  return out;
}

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_alphanumeric(char32_t c) {
  // U_GC_N_MASK covers Nd, Nl and No, so a Roman numeral or a fraction sign counts as
  // alphanumeric.
  return is_alphabetic(c) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_white_space(char32_t c) { return common::is_white_space(c); }

}  // namespace voice::unicode
