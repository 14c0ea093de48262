#pragma once
// Where the companion keeps its per-user state (`Roots`), the folders it creates for itself, the
// component programs installed beside it, and the per-device profile.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "companion/core/dispatch.h"

namespace companion {

/// The per-user folders: data (profiles, default credentials), state (payment state) and run.
/// All three are absolute once `discover` returns.
struct Roots {
  std::filesystem::path data;
  std::filesystem::path state;
  std::filesystem::path run;

  /// Finds the folders from HOME and the XDG variables. Creates nothing but the fallback run
  /// folder `<state>/run`. Throws common::Error.
  static Roots discover();
};

namespace profile {

/// Creates the folder (0700) and its missing parents, then requires a real directory, not a
/// link. Throws common::Error.
void private_directory(const std::filesystem::path& path);

/// Throws unless the entry at `path`, examined without following a final link, is a directory.
void require_real_directory(const std::filesystem::path& path);

/// The component ("vornd", "quarn-telegram" or "quarn-memory") beside the running executable.
/// Throws common::Error when it is unknown, missing or not a regular file.
std::filesystem::path bundled_binary(std::string_view name);

/// The identity of one paired device: profile.json. Two profiles are equal when every field is.
struct Profile {
  uint8_t version = 1;
  std::string server;     // canonical origin text, ends with "/"
  std::string device_id;  // lowercase hyphenated UUID
  std::optional<std::string> owner_account;

  /// A profile from a server origin and a device id in any UUID form, both made canonical.
  static Profile make(std::string_view server, std::string_view device_id);
  /// Reads and validates a profile.json (at most 4096 bytes, strict keys, canonical identity).
  static Profile read(const std::filesystem::path& path);
  /// Loads an existing profile by id; creates nothing.
  static Profile load(std::string_view id, const Roots& roots);

  /// 32 lowercase hexadecimal characters naming the profile folder.
  std::string id() const;
  /// `<data>/profiles/<id>`
  std::filesystem::path folder(const std::filesystem::path& data) const;
  /// The compact JSON of profile.json, in its field order.
  std::string json() const;

  bool operator==(const Profile&) const = default;
};

/// Publishes profile.json once; an existing one must be equal. Throws common::Error.
void persist(const Profile& profile, const Roots& roots);

/// The saved absolute workspace folder, if one is saved and readable.
std::optional<std::filesystem::path> workspace_path(const Profile& profile,
                                                    const std::filesystem::path& data);
void set_workspace_path(const Profile& profile, const std::filesystem::path& data,
                        const std::filesystem::path& path);
/// Chooses the workspace folder (QUARN_WORKSPACE, the saved one, the requested one, the home
/// default, the profile default) and saves every choice but QUARN_WORKSPACE.
std::filesystem::path resolve_workspace(const Profile& profile, const std::filesystem::path& data,
                                        const std::optional<std::filesystem::path>& requested);

std::optional<std::string> owner_account(const Profile& profile, const Roots& roots);
/// Saves `account` unless an owner is already known. Returns whether it wrote the file.
bool set_owner_account_if_empty(const Profile& profile, const Roots& roots, std::string_view account);

std::filesystem::path telegram_dir(const Profile& profile, const Roots& roots);
/// The Telegram service's loopback port: the saved one above 1023, else a newly assigned one.
uint16_t telegram_port(const Profile& profile, const Roots& roots);
/// The Telegram service's base address ("http://127.0.0.1:PORT" unless a dev override applies).
std::string telegram_endpoint(const Profile& profile, const Roots& roots);

/// Station id to command, from terminals.toml; empty when the file cannot be read.
std::map<std::string, std::string> terminal_overrides(const Profile& profile, const Roots& roots);
/// The line-oriented reading of terminals.toml's text.
std::map<std::string, std::string> parse_terminal_overrides(std::string_view text);

/// The `workspace-path`, `telegram` and `profile` commands.
Dispatch dispatch(const Args& args);

}  // namespace profile
}  // namespace companion
