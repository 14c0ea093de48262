#include "voice/control/unicode.h"

#include <cstdint>

#include "common/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace voice::unicode {
namespace {

// ICU indexes text with int32_t.
constexpr size_t kMaxSize = INT32_MAX;

/// The code point that starts at `at`, and the index after it; negative for ill-formed bytes.
UChar32 next(std::string_view text, int32_t& at) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, static_cast<int32_t>(text.size()), c);
  return c;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  if (text.size() > kMaxSize) return false;
  const auto size = static_cast<int32_t>(text.size());
  for (int32_t at = 0; at < size;) {
    if (next(text, at) < 0) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) { return common::trim_white_space(text); }

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : common::utf8_decode(text))
    common::utf8_append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  return out;
}

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_alphanumeric(char32_t c) {
  return is_alphabetic(c) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_white_space(char32_t c) { return common::is_white_space(c); }

}  // namespace voice::unicode
