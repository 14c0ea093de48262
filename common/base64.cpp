#include "common/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

// The two characters of every 12-bit value, in memory order.
struct CharPair {
  char first;
  char second;
};
constexpr std::array<CharPair, 4096> pair_table() {
  std::array<CharPair, 4096> table{};
  for (size_t v = 0; v < table.size(); ++v) table[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return table;
}

constexpr auto kPairs = pair_table();

// One table per position in a group of four characters, holding the character's six bits already
// shifted to their place in the three bytes; characters outside the alphabet have the top bit set,
// so one OR of the four tells whether the group was valid.
constexpr uint32_t kBadSymbol = 0x8000'0000;
constexpr std::array<uint32_t, 256> shifted_table(int shift) {
  std::array<uint32_t, 256> table{};
  for (size_t c = 0; c < table.size(); ++c)
    table[c] = kDecode[c] < 0 ? kBadSymbol : static_cast<uint32_t>(kDecode[c]) << shift;
  return table;
}

constexpr std::array<std::array<uint32_t, 256>, 4> kShifted = {shifted_table(18), shifted_table(12),
                                                               shifted_table(6), shifted_table(0)};

}  // namespace

void base64_encode_into(std::string_view bytes, char* o) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  // Six bytes at a time from one 8-byte load, two characters per table look-up: file ranges of
  // 512 KiB are encoded on every request.
  for (; i + 8 <= n; i += 6) {
    uint64_t word;
    std::memcpy(&word, in + i, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    std::memcpy(o, &kPairs[(word >> 52) & 0xFFF], 2);
    std::memcpy(o + 2, &kPairs[(word >> 40) & 0xFFF], 2);
    std::memcpy(o + 4, &kPairs[(word >> 28) & 0xFFF], 2);
    std::memcpy(o + 6, &kPairs[(word >> 16) & 0xFFF], 2);
    o += 8;
  }
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(o, &kPairs[v >> 12], 2);
    std::memcpy(o + 2, &kPairs[v & 0xFFF], 2);
    o += 4;
  }
  size_t rest = n - i;
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out(base64_encoded_size(bytes.size()), '\0');
  base64_encode_into(bytes, out.data());
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - pad, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  // Every group but the last has no padding: four look-ups and one test per three bytes, as upload
  // chunks of 1.4 MB arrive on every request.
  for (; i + 4 < text.size(); i += 4) {
    uint32_t v =
        kShifted[0][in[i]] | kShifted[1][in[i + 1]] | kShifted[2][in[i + 2]] | kShifted[3][in[i + 3]];
    if (v & kBadSymbol) return std::nullopt;
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>((v >> 8) & 0xFF);
    *o++ = static_cast<char>(v & 0xFF);
  }
  for (; i < text.size(); i += 4) {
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
