#pragma once
// UUIDs: parsing every textual form, the canonical form, and random version 4.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

using UuidBytes = std::array<uint8_t, 16>;

/// Accepts the hyphenated form, 32 plain hexadecimal digits, the braced form and the
/// "urn:uuid:" form, in either letter case. Throws common::Error with the reason otherwise.
UuidBytes parse_uuid(std::string_view text);
bool is_uuid(std::string_view text);

/// Lowercase hyphenated, 36 characters.
std::string format_uuid(const UuidBytes& bytes);

/// A random version-4 UUID in canonical form.
std::string uuid_v4();

}  // namespace common
