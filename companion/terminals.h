#pragma once
// Terminal stations: the station manager's identifiers, the multiplexer lookup, the tools folder
// on PATH, and the `terminal-check` command.

#include <filesystem>
#include <string>
#include <string_view>

#include "companion/dispatch.h"

namespace companion::terminals {

/// The fixed install folder searched for the multiplexer after the executable's own folder.
inline constexpr const char* kInstallDir = "/usr/libexec/quarn-companion";

/// The account id: lowercase hexadecimal of the first 16 bytes of SHA-256 over the account
/// label, a NUL byte and the canonical root (the root unchanged when it cannot be resolved).
std::string account_of(std::string_view account_label, const std::filesystem::path& root);
std::string account_id_for(std::string_view server, std::string_view device_id, const std::filesystem::path& root);

/// PATH with the companion's tools folder and its node subfolder appended when missing.
std::string tools_path();

/// The multiplexer program: beside this executable, else in `install_dir`, else the bare name
/// searched on PATH when run.
std::filesystem::path vornd_binary(const std::filesystem::path& install_dir = kInstallDir);

/// `terminal-check`.
Dispatch dispatch(const Args& args);

}  // namespace companion::terminals
