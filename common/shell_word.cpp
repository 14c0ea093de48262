/*
 * Leaves a word as it is when every byte is in a fixed safe set, else single-quotes the whole
 * word.
 */
#include "common/shell_word.h"

#include <algorithm>

namespace common {

std::string shell_word(std::string_view text) {
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./-_").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // Empty text fails this test, so it becomes '', which the shell still counts as one word.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace common
