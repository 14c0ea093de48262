#pragma once
// Standard base64 (RFC 4648 alphabet with '+' and '/', '=' padding) for file ranges, upload
// chunks and terminal data.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

/// The padded standard encoding of `bytes`.
std::string base64_encode(std::string_view bytes);

/// How many characters the padded encoding of `n` bytes takes.
constexpr size_t base64_encoded_size(size_t n) { return (n + 2) / 3 * 4; }

/// Writes the padded encoding of `bytes` at `out`, which must have room for
/// base64_encoded_size(bytes.size()) characters; for callers that encode into a buffer of their own.
void base64_encode_into(std::string_view bytes, char* out);

/// Decodes the canonical padded form only: a length that is a multiple of four, the standard
/// alphabet, one or two '=' only at the end, and zero bits in the unused part of the last
/// character. Anything else (no padding, white space, URL-safe letters) gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);

/// The same canonical form, with a reason when refused: "Invalid symbol B, offset N.",
/// "Invalid input length: L", "Invalid padding" or "Invalid last symbol B, offset N." (B the
/// byte as a decimal number, N its 0-based position). Throws common::Error.
std::string base64_decode_checked(std::string_view text);

}  // namespace common
