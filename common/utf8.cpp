/*
 * Checks, repairs, decodes and encodes UTF-8, and finds Unicode white space in it. sequence_length
 * accepts only well-formed sequences and otherwise measures the maximal invalid subpart, so the
 * lossy copy, the decoders, the prefix and the splitter all step over bad bytes in the same units.
 * Trimming uses ICU's U8_NEXT and U8_PREV instead.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace common {
namespace {

/// Length of the valid sequence starting at `i`, or 0 with `*bad` set to the length of the
/// maximal invalid subpart (at least 1).
size_t sequence_length(std::string_view s, size_t i, size_t* bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t need;
  // Range of the first continuation byte only; leads E0, ED, F0 and F4 narrow it to refuse
  // overlong forms, surrogates and code points above U+10FFFF, and it widens back to 0x80..0xBF
  // after that byte.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // bad = k spans the lead and the good continuation bytes before the failure: ED A0 80 fails at
    // k = 1, giving three replacements (ED, A0, 80 each alone); E2 82 at the end fails at k = 2,
    // giving one.
    if (i + k >= s.size() || b(i + k) < lo || b(i + k) > hi) {
      *bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time: terminal output and base64 are almost all ASCII.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A set high bit means a non-ASCII byte somewhere in the word; the per-sequence check takes
      // over at i.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    size_t bad = 0;
    size_t n = sequence_length(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    size_t n = sequence_length(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips the whole invalid subpart, so it gets one U+FFFD.
      i += bad;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

char32_t utf8_decode_at(std::string_view s, size_t i, size_t* n) {
  size_t bad = 0;
  *n = sequence_length(s, i, &bad);
  if (*n == 0) {
    *n = bad;
    return U'\uFFFD';
  }
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (*n) {
    case 1:
      return b(0);
    case 2:
      // The lead's marker bits are masked off: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    out.push_back(utf8_decode_at(s, i, &n));
    i += n;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, size_t max_chars) {
  size_t end = 0;
  // Each step counts one code point or one invalid subpart: "Grüße" with max_chars 3 stops after
  // ü, at byte 4.
  for (size_t chars = 0, n = 0; end < text.size() && chars < max_chars; end += n, ++chars)
    utf8_decode_at(text, end, &n);
  return text.substr(0, end);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = 0, n = 0;
  for (size_t i = 0; i < s.size(); i += n) {
    // Invalid bytes decode to U+FFFD, which is not White_Space, so they stay inside words.
    if (!is_white_space(utf8_decode_at(s, i, &n))) continue;
    if (i > start) words.push_back(s.substr(start, i - start));
    start = i + n;
  }
  if (start < s.size()) words.push_back(s.substr(start));
  return words;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes up to U+FFFF: U+20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view text) {
  // ICU indexes text with int32_t.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return text;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < size) {
    int32_t after = begin;
    UChar32 c;
    U8_NEXT(bytes, after, size, c);
    // A negative c marks ill-formed bytes, which stop the trim like any other non-space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = after;
  }
  int32_t end = size;
  while (end > begin) {
    int32_t before = end;
    UChar32 c;
    // Walks back from end but never past begin, so an all-space text ends empty.
    U8_PREV(bytes, begin, before, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = before;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace common
