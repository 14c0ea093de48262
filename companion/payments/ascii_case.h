#pragma once
// ASCII case for the payment texts that compare without regard to it (element and column names,
// currency codes, invoice numbers, file extensions). Other bytes are left as they are, so byte
// positions and UTF-8 text survive.

#include <algorithm>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace companion::payments {

inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_upper(c); });
  return out;
}

using common::ascii_lower;

inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace companion::payments
