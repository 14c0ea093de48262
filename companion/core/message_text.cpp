/*
 * Turns any UTF-8 text into one line that is fit for a terminal. Each code point is decoded, and
 * each run of separators collapses to a single blank while the count of kept code points stays
 * within max_chars. The result is then trimmed and encoded back to UTF-8.
 */
#include "companion/core/message_text.h"

#include "common/utf8.h"

namespace companion {
namespace {

bool separator(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         common::is_white_space(c);
}

}  // namespace

std::string sanitize_message_text(std::string_view text, size_t max_chars) {
  std::u32string kept;
  bool after_separator = true;
  for (char32_t c : common::utf8_decode(text)) {
    // The check comes before the push, so a trailing blank can use up the last place; the trim
    // below then drops it, and "ab  cd" at 3 becomes "ab".
    if (kept.size() >= max_chars) break;
    if (separator(c)) {
      if (!after_separator) kept.push_back(U' ');
      after_separator = true;
    } else {
      kept.push_back(c);
      after_separator = false;
    }
  }
  size_t first = 0;
  size_t last = kept.size();
  while (first < last && common::is_white_space(kept[first])) ++first;
  while (last > first && common::is_white_space(kept[last - 1])) --last;
  std::string out;
  for (size_t i = first; i < last && i - first < max_chars; ++i) common::utf8_append(out, kept[i]);
  return out;
}

}  // namespace companion
