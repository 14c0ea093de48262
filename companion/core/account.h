#pragma once
// The account id that ties the stations of a workspace to one paired account.

#include <filesystem>
#include <string>
#include <string_view>

namespace companion {

/// The account id: lowercase hexadecimal of the first 16 bytes of SHA-256 over the account
/// label, a NUL byte and the canonical root (the root unchanged when it cannot be resolved).
std::string account_of(std::string_view account_label, const std::filesystem::path& root);
std::string account_id_for(std::string_view server, std::string_view device_id,
                           const std::filesystem::path& root);

}  // namespace companion
