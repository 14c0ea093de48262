#include "common/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/error.h"

namespace common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int16_t, 256> decode_table() {
  std::array<int16_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int16_t>(i);
  return table;
}

constexpr auto kDecode = decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Written through a pointer into a buffer of the final size: ranges of 512 KiB are encoded on
  // every request, and appending one character at a time costs several times more.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - pad, '\0');
  char* o = out.data();
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t digits = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = 0;
      if (k < digits) {
        d = kDecode[static_cast<uint8_t>(text[i + k])];
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    *o++ = static_cast<char>(v >> 16);
    if (digits > 2) *o++ = static_cast<char>((v >> 8) & 0xFF);
    if (digits > 3) *o++ = static_cast<char>(v & 0xFF);
    // The bits that no output byte takes must be zero, so that every byte string has one text.
    if ((digits == 2 && (v & 0xFFFF) != 0) || (digits == 3 && (v & 0xFF) != 0)) return std::nullopt;
  }
  return out;
}

std::string base64_decode_checked(std::string_view text) {
  // Where the padding may start: at most two '=' at the very end.
  size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  const size_t symbols = text.size() - pad;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (i < symbols && kDecode[byte] < 0) throw Error(fmt::format("Invalid symbol {}, offset {}.", byte, i));
  }
  if (symbols % 4 == 1) throw Error(fmt::format("Invalid input length: {}", text.size()));
  if (text.size() % 4 != 0) throw Error("Invalid padding");
  if (auto decoded = base64_decode(text)) return *decoded;
  // Only leftover bits in the last symbol remain as a reason.
  const size_t last = symbols - 1;
  throw Error(fmt::format("Invalid last symbol {}, offset {}.", static_cast<uint8_t>(text[last]), last));
}

}  // namespace common
