/*
 * Derives an account id by hashing an account label together with the resolved workspace root.
 */
#include "companion/core/account.h"

#include <system_error>

#include "common/crypto.h"
#include "common/utf8.h"

namespace companion {

namespace fs = std::filesystem;

std::string account_of(std::string_view account_label, const fs::path& root) {
  std::error_code ec;
  // The error_code form does not throw, so a missing root falls back to the path as given.
  fs::path canonical = fs::canonical(root, ec);
  std::string input(account_label);
  input.push_back('\0');
  input += common::utf8_lossy((ec ? root : canonical).native());
  return common::lower_hex(common::sha256(input).data(), 16);
}

std::string account_id_for(std::string_view server, std::string_view device_id, const fs::path& root) {
  return account_of(std::string(server) + ":" + std::string(device_id), root);
}

}  // namespace companion
