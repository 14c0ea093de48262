/*
 * Wraps OpenSSL's low-level SHA-256 context behind an opaque pointer, so Sha256 can hash data in
 * pieces, report how many bytes it has taken, and turn its state into text and back. saved_state
 * writes four colon-separated fields (tag, byte count, the eight chaining words and the bytes of
 * the unfinished block), and resume parses and checks all four before it overwrites the context,
 * so a refused text leaves the hash as it was. Random bytes and the lowercase hex helpers sit
 * alongside, and saved_state and resume use the hex ones.
 */
#include "common/crypto.h"

// The low-level SHA-256 interface is deprecated in favour of EVP, but only it shows the state
// between blocks, which a resumable hash has to save; both run the same block code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/error.h"
#include "common/text.h"

namespace common {

// One-shot form: a fresh Sha256 that takes all of `bytes` in one update.
Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

namespace {

// ctx_ is kept as void* so the header needs no OpenSSL include; every member casts it back here.
SHA256_CTX* context(void* ctx) { return static_cast<SHA256_CTX*>(ctx); }

constexpr std::string_view kStateTag = "sha256";

// Lowercase hexadecimal text, as saved_state writes it, into the bytes at `out`.
bool parse_hex(std::string_view text, uint8_t* out) {
  // Refuses odd lengths and uppercase; `out` must hold text.size() / 2 bytes, and "6a" becomes 6
  // << 4 | 10, which is 0x6a.
  if (text.size() % 2 != 0 || !is_lower_hex(text)) return false;
  for (size_t i = 0; i < text.size(); i += 2)
    out[i / 2] = static_cast<uint8_t>(hex_digit_value(text[i]) << 4 | hex_digit_value(text[i + 1]));
  return true;
}

}  // namespace

Sha256::Sha256() : ctx_(new SHA256_CTX) {
  // If Init fails, the context is freed here, because the destructor does not run for a
  // constructor that throws.
  if (SHA256_Init(context(ctx_)) != 1) {
    delete context(ctx_);
    throw Error("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() { delete context(ctx_); }

void Sha256::update(std::string_view bytes) { SHA256_Update(context(ctx_), bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  SHA256_Final(out.data(), context(ctx_));
  return out;
}

uint64_t Sha256::size() const {
  const SHA256_CTX& c = *context(ctx_);
  // OpenSSL counts bits in two 32-bit halves; after "abc", Nl is 24 and Nh is 0, so the result is
  // 3.
  return (uint64_t{c.Nh} << 32 | c.Nl) / 8;
}

// "sha256:<bytes so far>:<the eight chaining words, 64 hex digits>:<the bytes of the block not
// yet hashed, in hex>"
std::string Sha256::saved_state() const {
  const SHA256_CTX& c = *context(ctx_);
  std::string words;
  // Each word gives eight digits, most significant first, so the eight words give the 64 digits
  // that resume expects.
  for (uint32_t h : c.h) words += fmt::format("{:08x}", h);
  return fmt::format("{}:{}:{}:{}", kStateTag, size(), words,
                     lower_hex(reinterpret_cast<const uint8_t*>(c.data), c.num));
}

bool Sha256::resume(std::string_view text) {
  // Exactly four fields, the last one possibly empty.
  std::string_view fields[4];
  for (size_t i = 0; i < 3; ++i) {
    // The first three fields end at a colon and the fourth takes the rest, so a colon there later
    // fails parse_hex.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    fields[i] = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  fields[3] = text;
  const auto [tag, count_text, words_text, pending_text] = fields;
  if (tag != kStateTag) return false;
  uint64_t count = 0;
  auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  // from_chars refuses a leading '+' or a letter, the end test refuses trailing text, and the
  // upper bound keeps count * 8 from overflowing.
  if (ec != std::errc() || end != count_text.data() + count_text.size() || count_text.empty() ||
      count > UINT64_MAX / 8)
    return false;
  uint8_t words[32];
  uint8_t pending[SHA256_CBLOCK];
  if (words_text.size() != 64 || !parse_hex(words_text, words)) return false;
  // The pending bytes must be exactly count % 64; count 65 needs two digits, and a whole block is
  // never pending because 64 % 64 is 0.
  if (pending_text.size() != count % SHA256_CBLOCK * 2 || !parse_hex(pending_text, pending)) return false;

  // The state is built in a local context and copied in only after every check has passed.
  SHA256_CTX c;
  if (SHA256_Init(&c) != 1) return false;
  // Puts the bytes back together as big-endian words, the reverse of the {:08x} in saved_state.
  for (size_t i = 0; i < 8; ++i)
    c.h[i] = uint32_t{words[4 * i]} << 24 | uint32_t{words[4 * i + 1]} << 16 |
             uint32_t{words[4 * i + 2]} << 8 | words[4 * i + 3];
  const uint64_t bits = count * 8;
  c.Nl = static_cast<uint32_t>(bits);
  c.Nh = static_cast<uint32_t>(bits >> 32);
  c.num = static_cast<unsigned int>(pending_text.size() / 2);
  std::memcpy(c.data, pending, c.num);
  *context(ctx_) = c;
  return true;
}

void random_bytes(uint8_t* out, size_t n) {
  // RAND_bytes takes an int length, so `n` is narrowed here.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw Error("The system random source failed");
}

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string lower_hex(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so 0xab becomes "ab".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace common
