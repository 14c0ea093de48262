/*
 * Converts UUIDs between text and 16 bytes and makes random version-4 ones; parse_uuid strips an
 * optional wrapper, then reads 32 hex digits, two per byte.
 */
#include "common/uuid.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/error.h"
#include "common/text.h"

namespace common {
UuidBytes parse_uuid(std::string_view text) {
  std::string_view s = text;
  // Wrappers are stripped only around the 36-character form, so a braced or urn 32-digit form
  // keeps a bad length and is refused.
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32)
    throw Error(fmt::format("invalid UUID length: expected 32 or 36 characters, found {}", s.size()));
  UuidBytes out{};
  size_t nibble = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') throw Error(fmt::format("invalid UUID: expected '-' at position {}", i + 1));
      continue;
    }
    int v = hex_digit_value(s[i]);
    if (v < 0) throw Error(fmt::format("invalid UUID character at position {}", i + 1));
    // An even nibble fills the high half of the zeroed byte, an odd one its low half.
    out[nibble / 2] = static_cast<uint8_t>(out[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return out;
}

bool is_uuid(std::string_view text) {
  try {
    parse_uuid(text);
    return true;
  } catch (const Error&) {
    return false;
  }
}

std::string format_uuid(const UuidBytes& b) {
  std::string hex = lower_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string uuid_v4() {
  UuidBytes b{};
  random_bytes(b.data(), b.size());
  // Version 4 goes in the top of byte 6 and variant bits 10 in byte 8, so character 19 of the text
  // is 8, 9, a or b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return format_uuid(b);
}

}  // namespace common
