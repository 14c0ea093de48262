#pragma once
// SHA-256, the system's random source and hexadecimal text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

/// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  Sha256Digest finish();

  /// How many bytes have gone in so far.
  uint64_t size() const;
  /// The state after the bytes so far, as text of ASCII letters, digits and ':' that `resume`
  /// takes back in this or a later process, so that a hash over data arriving in pieces survives a
  /// restart.
  std::string saved_state() const;
  /// Goes on from a text of saved_state. False, with this hash unchanged, when the text is not one.
  bool resume(std::string_view text);

 private:
  void* ctx_;
};

/// Fills `out` from the operating system's random source (OpenSSL's CSPRNG). Throws common::Error.
void random_bytes(uint8_t* out, size_t n);

/// Whether `text` consists of lowercase hexadecimal digits only (true for the empty text).
bool is_lower_hex(std::string_view text);

/// Two lowercase hexadecimal digits per byte.
std::string lower_hex(const uint8_t* bytes, size_t n);
template <size_t N>
std::string lower_hex(const std::array<uint8_t, N>& bytes) {
  return lower_hex(bytes.data(), N);
}

}  // namespace common
