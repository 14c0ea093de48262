/*
 * Locates the per-user data, state and run folders, publishes and validates each paired device's
 * profile.json, and keeps small per-profile settings beside it: the workspace folder, the owner
 * account, the telegram port and terminal command overrides. Roots::discover runs first and yields
 * absolute roots. Profile::make produces canonical identities, which persist writes once and load
 * reads back and checks against the folder name. The other helpers each read or write one file
 * under Profile::folder and create folders through private_directory.
 */
#include "companion/core/profile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/url.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "companion/core/pairing.h"
#include "companion/core/platform.h"

namespace companion {

namespace fs = std::filesystem;
using common::Error;

namespace {

// Also used when a profile file is not a regular file, so the message is shared by folders and
// files.
constexpr const char* kUnavailable = "Private profile path is unavailable";
constexpr const char* kNotRealDirectory = "Profile path must not be a symlink or special file";
constexpr const char* kRootsRelative = "Profile roots must be absolute";
// Checked both on the lstat size and on the bytes actually read, since the file can change between
// the two calls.
constexpr size_t kMaxProfileBytes = 4096;

const char* env(const char* name) { return std::getenv(name); }

/// An environment value that is valid UTF-8 and not empty once trimmed.
std::optional<std::string> env_text(const char* name) {
  const char* v = env(name);
  // Invalid UTF-8 counts as unset, so callers fall through to their next source instead of using
  // altered text.
  if (v == nullptr || !common::is_valid_utf8(v)) return std::nullopt;
  auto t = common::trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void require_absolute_roots(const Roots& roots) {
  // Relative data or state values from the XDG variables reach this check and are refused here,
  // after discover has built them.
  if (!roots.data.is_absolute() || !roots.state.is_absolute() || !roots.run.is_absolute())
    throw Error(kRootsRelative);
}

/// lstat that reports whether the entry exists; other failures throw the system error.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent; permission or path errors throw, so an unreadable entry is never
  // treated as free to overwrite.
  if (errno == ENOENT) return false;
  throw Error::system(errno, path);
}

/// The text of a small file, trimmed, when it can be read as UTF-8 and is not empty.
std::optional<std::string> read_trimmed(const fs::path& path) {
  // Any read error becomes nullopt, so owner and workspace lookups move to their next source.
  try {
    std::string text = common::read_file(path);
    if (!common::is_valid_utf8(text)) return std::nullopt;
    auto t = common::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

Roots Roots::discover() {
  const char* home = env("HOME");
  // HOME is required even when every XDG variable is set, because the fallback paths and the home
  // check both need it.
  if (home == nullptr) throw Error("A user home directory is required");
  const fs::path home_path(home);
  if (!home_path.is_absolute()) throw Error("HOME must be absolute");

  Roots roots;
  const char* data_home = env("XDG_DATA_HOME");
  // The XDG value is used as given and only checked at the end; for example XDG_DATA_HOME=/x gives
  // data /x with the companion folder name appended.
  roots.data = (data_home ? fs::path(data_home) : home_path / ".local/share") / "quarn-companion";
  const char* state_home = env("XDG_STATE_HOME");
  roots.state = (state_home ? fs::path(state_home) : home_path / ".local/state") / "quarn-companion";

  // An explicit XDG_RUNTIME_DIR is used as-is with no subfolder, and if it is missing or a link,
  // discover throws instead of falling back.
  if (const char* runtime = env("XDG_RUNTIME_DIR")) {
    profile::require_real_directory(runtime);
    roots.run = runtime;
  } else {
    // The platform folder is only inspected, never created; any failure to qualify silently
    // selects the state fallback.
    std::optional<fs::path> platform_run = platform::user_runtime_dir();
    bool usable = false;
    if (platform_run) {
      try {
        profile::require_real_directory(*platform_run);
        usable = true;
      } catch (const Error&) {
        // Not a private real folder: the fallback below is used instead.
      }
    }
    if (usable) {
      roots.run = *platform_run;
    } else {
      // The fallback run folder is the one folder discover may create.
      roots.run = roots.state / "run";
      // A relative state root fails below; never create folders relative to wherever we run.
      if (roots.state.is_absolute()) profile::private_directory(roots.run);
    }
  }
  require_absolute_roots(roots);
  return roots;
}

namespace profile {

void require_real_directory(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a final link, so a link to a directory fails S_ISDIR below and is
  // refused.
  if (::lstat(path.c_str(), &st) != 0) throw Error(kUnavailable, Error::system(errno, path));
  if (!S_ISDIR(st.st_mode)) throw Error(kNotRealDirectory);
}

void private_directory(const fs::path& path) {
  std::error_code ec;
  // For a root path the parent equals the path itself, so no parent creation is attempted.
  if (path.has_parent_path() && path.parent_path() != path) {
    // Parents come from create_directories with its default mode; only the last folder is made by
    // mkdir with 0700.
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw Error::system(ec.value(), path.parent_path());
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    struct stat st {};
    // An existing folder (or a link to one) is fine here; the check below decides about links.
    if (err != EEXIST || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw Error::system(err, path);
  }
  // The final lstat check turns an accepted link into the kNotRealDirectory refusal.
  require_real_directory(path);
}

fs::path bundled_binary(std::string_view name) {
  // The names are compared exactly and with case, so "vornd.exe" or a capitalised name is unknown.
  if (name != "vornd" && name != "quarn-telegram" && name != "quarn-memory")
    throw Error("Unknown Companion component");
  fs::path dir = common::executable_dir();
  if (dir.empty()) throw Error("Companion has no installation directory");
  fs::path candidate = dir / name;
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0)
    throw Error(fmt::format("Bundled {} is missing; reinstall QUARN Companion", name),
                Error::system(errno, candidate));
  // Directories and links beside the executable are refused; the lstat above reports a missing
  // entry with its system error.
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
    throw Error("Bundled component must be an executable regular file");
  return candidate;
}

Profile Profile::make(std::string_view server, std::string_view device_id) {
  Profile p;
  // Both canonicalisers throw on bad input, so an invalid origin or UUID never yields a Profile.
  p.server = pairing::origin(server).text();
  p.device_id = common::format_uuid(common::parse_uuid(device_id));
  return p;
}

std::string Profile::id() const {
  std::string input = server;
  // The NUL separator keeps different splits apart: server "a" with device "bc" hashes differently
  // from server "ab" with device "c".
  input.push_back('\0');
  input += device_id;
  auto digest = common::sha256(input);
  // Only the first 16 digest bytes are used, which gives 32 hex characters, the length load
  // demands.
  return common::lower_hex(digest.data(), 16);
}

fs::path Profile::folder(const fs::path& data) const { return data / "profiles" / id(); }

std::string Profile::json() const {
  // Field order is version, server, device_id; the doubled braces are fmt escapes for literal
  // braces.
  std::string out = fmt::format(R"({{"version":{},"server":{},"device_id":{})", version,
                                common::json_quote(server), common::json_quote(device_id));
  // owner_account is written only when set, and read accepts its absence or null alike.
  if (owner_account) out += R"(,"owner_account":)" + common::json_quote(*owner_account);
  out += '}';
  return out;
}

Profile Profile::read(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw Error(kUnavailable, Error::system(errno, path));
  // A symlink is not S_ISREG under lstat, so a linked profile.json is refused here.
  if (!S_ISREG(st.st_mode)) throw Error(kNotRealDirectory);
  if (static_cast<size_t>(st.st_size) > kMaxProfileBytes) throw Error("Profile exceeds size limit");
  std::string text = common::read_file(path);
  if (text.size() > kMaxProfileBytes) throw Error("Profile exceeds size limit");

  // Duplicate keys are refused by the parser, before any field checks run.
  nlohmann::json doc = common::parse_json(text, /*refuse_duplicates=*/true);
  if (!doc.is_object()) throw Error("invalid profile: expected a JSON object");
  // Unknown keys are refused before required fields are looked up, so an extra key is reported
  // even when a field is also missing.
  for (const auto& [key, value] : doc.items()) {
    if (key != "version" && key != "server" && key != "device_id" && key != "owner_account")
      throw Error(fmt::format(
          "unknown field \"{}\" in profile, expected version, server, device_id or owner_account", key));
  }
  auto field = [&](const char* key) -> const nlohmann::json& {
    auto it = doc.find(key);
    if (it == doc.end()) throw Error(fmt::format("missing field \"{}\" in profile", key));
    return *it;
  };
  const auto& version = field("version");
  // The range check comes before the narrowing cast, so 256 is reported as out of range and never
  // wraps to 0.
  if (!version.is_number_integer() || version.get<int64_t>() < 0 || version.get<int64_t>() > 255)
    throw Error("invalid profile version: expected an integer from 0 to 255");
  const auto& server = field("server");
  const auto& device = field("device_id");
  if (!server.is_string() || !device.is_string())
    throw Error("invalid profile: server and device_id must be strings");
  Profile stored;
  stored.version = static_cast<uint8_t>(version.get<int64_t>());
  stored.server = server.get<std::string>();
  stored.device_id = device.get<std::string>();
  // A null owner_account is treated the same as an absent one.
  if (auto it = doc.find("owner_account"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("invalid profile: owner_account must be a string");
    stored.owner_account = it->get<std::string>();
  }

  // Only version 1 is accepted, after the 0 to 255 range was checked.
  if (stored.version != 1) throw Error("Unsupported profile version");
  // Rebuilding the identity with make and requiring exact equality refuses stored forms such as a
  // server without the trailing slash or an unhyphenated UUID; make also raises the origin checks'
  // own errors.
  Profile canonical = make(stored.server, stored.device_id);
  if (canonical.server != stored.server || canonical.device_id != stored.device_id)
    throw Error("Noncanonical profile identity");
  return stored;
}

Profile Profile::load(std::string_view id, const Roots& roots) {
  // Exactly 32 lowercase hex characters are accepted, so the id can only name a single folder
  // entry.
  if (id.size() != 32 || !common::is_lower_hex(id)) throw Error("Invalid profile identifier");
  require_absolute_roots(roots);
  const fs::path profiles = roots.data / "profiles";
  const fs::path folder = profiles / std::string(id);
  // Each level is checked with lstat, so a link at the data, profiles or profile folder refuses
  // the load.
  for (const auto& dir : {roots.data, profiles, folder}) require_real_directory(dir);
  Profile p = read(folder / "profile.json");
  // A separate owner_account file fills the field only when profile.json has none.
  if (!p.owner_account) p.owner_account = read_trimmed(folder / "owner_account");
  // The hash is recomputed, so a profile.json copied into another profile's folder is refused.
  if (p.id() != id) throw Error("Profile identity does not match its directory");
  return p;
}

// Create-only publication: an existing file is compared and never overwritten.
void persist(const Profile& profile, const Roots& roots) {
  require_absolute_roots(roots);
  const fs::path folder = profile.folder(roots.data);
  private_directory(roots.data);
  private_directory(roots.data / "profiles");
  private_directory(folder);
  const fs::path target = folder / "profile.json";
  if (exists_no_follow(target)) {
    // Equality includes owner_account, so a stored owner that the caller lacks is a conflict, and
    // the existing file is kept.
    if (Profile::read(target) == profile) return;
    throw Error("Profile identity conflict; existing data preserved");
  }
  // The staged copy has a fresh random name in the same folder with mode 0600, so concurrent
  // writers do not collide.
  common::StagedFile staged(folder / ("." + common::uuid_v4() + ".tmp"), profile.json(), 0600);
  if (int err = staged.link_to(target); err != 0) {
    // EEXIST means another writer published between the existence check and the link; any other
    // error throws.
    if (err != EEXIST) throw Error::system(err, target);
    // That concurrent file is accepted only when it holds the same profile.
    if (!(Profile::read(target) == profile)) throw Error("Concurrent profile identity conflict");
  }
  // The folder is synced before the staged name is removed, so the published entry is durable
  // first.
  common::sync_directory(folder);
  staged.remove();
}

std::optional<fs::path> workspace_path(const Profile& profile, const fs::path& data) {
  const fs::path file = profile.folder(data) / "workspace_path";
  struct stat st {};
  // A missing entry, a directory or a link all count as nothing saved.
  if (::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
  auto text = read_trimmed(file);
  if (!text) return std::nullopt;
  fs::path path(*text);
  // A relative or whitespace-only saved value also counts as nothing saved.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

void set_workspace_path(const Profile& profile, const fs::path& data, const fs::path& path) {
  if (!path.is_absolute()) throw Error("Workspace path must be absolute");
  // Saving an altered (replacement-character) form would point later runs at another folder.
  if (!common::is_valid_utf8(path.native())) throw Error("Workspace path must be valid UTF-8 text");
  const fs::path folder = profile.folder(data);
  private_directory(folder);
  common::write_truncate_flush(folder / "workspace_path", path.native(), 0600);
}

fs::path resolve_workspace(const Profile& profile, const fs::path& data,
                           const std::optional<fs::path>& requested) {
  // An absolute QUARN_WORKSPACE wins and is never saved; a relative value is ignored without a
  // message.
  if (auto value = env_text("QUARN_WORKSPACE"); value && fs::path(*value).is_absolute()) return *value;
  // A saved choice makes every later call return it, whatever is requested.
  if (auto saved = workspace_path(profile, data)) return *saved;

  const fs::path fallback = profile.folder(data) / "workspace";
  auto save = [&](const fs::path& chosen) {
    set_workspace_path(profile, data, chosen);
    return chosen;
  };
  // A request that same_path matches to the profile default, such as the default with a trailing
  // separator, does not count as a choice here.
  if (requested && !platform::same_path(*requested, fallback)) return save(*requested);

  const char* home = env("HOME");
  const char* data_home = env("XDG_DATA_HOME");
  // The home default is offered only when the data root lies inside HOME or XDG_DATA_HOME.
  const bool home_default_allowed =
      (home && platform::path_inside(data, home)) || (data_home && platform::path_inside(data, data_home));
  if (home_default_allowed) {
    // When only XDG_DATA_HOME matched and HOME is unset, the candidate is relative; the home test
    // below then rejects it.
    fs::path candidate = fs::path(home ? home : "") / "QUARN Workspace";
    std::error_code ec;
    // is_directory follows links, and the error_code turns any failure into "not a directory".
    if (home && fs::is_directory(candidate, ec)) return save(candidate);
  }
  // Reached when the home default does not apply; a request equal to the default is saved in the
  // form it was given.
  return save(requested ? *requested : fallback);
}

std::optional<std::string> owner_account(const Profile& profile, const Roots& roots) {
  // A present field wins even when it is an empty string.
  if (profile.owner_account) return profile.owner_account;
  if (auto saved = read_trimmed(profile.folder(roots.data) / "owner_account")) return saved;
  // QUARN_ACCOUNT_ID is read trimmed, as the last source.
  return env_text("QUARN_ACCOUNT_ID");
}

bool set_owner_account_if_empty(const Profile& profile, const Roots& roots, std::string_view account) {
  // Any source, including the environment variable, counts as already having an owner, so nothing
  // is written.
  if (owner_account(profile, roots)) return false;
  const fs::path folder = profile.folder(roots.data);
  private_directory(folder);
  // The account is written untrimmed with mode 0600; owner_account later reads it back trimmed.
  common::write_truncate_flush(folder / "owner_account", account, 0600);
  return true;
}

fs::path telegram_dir(const Profile& profile, const Roots& roots) {
  return profile.folder(roots.data) / "telegram";
}

namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  // Only one leading '+' is stripped, so "++5" fails below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint16_t value = 0;
  // from_chars into uint16_t refuses '-', so "-1" fails, and "70000" fails as out of range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters fail the parse, so "5000x" is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

uint16_t free_loopback_port() {
  const common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw Error::system("Failed to allocate ephemeral loopback port for Telegram service", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw Error::system("Failed to allocate ephemeral loopback port for Telegram service", errno);
  return ntohs(addr.sin_port);
}

}  // namespace

uint16_t telegram_port(const Profile& profile, const Roots& roots) {
  const fs::path dir = telegram_dir(profile, roots);
  // Creates the telegram folder with mode 0700 before the port file is touched.
  private_directory(dir);
  const fs::path file = dir / "port";
  if (exists_no_follow(file)) {
    // An unreadable file that does exist throws here instead of being replaced.
    std::string text = common::read_file(file);
    // Values of 1023 or less, or unparsable ones, fall through to a fresh port; for example "80"
    // is replaced.
    if (auto port = parse_port(common::trim(text)); port && *port > 1023) return *port;
  }
  uint16_t port = free_loopback_port();
  // The new port is saved, so later calls return the same value.
  common::write_truncate_flush(file, std::to_string(port), 0600);
  return port;
}

std::string telegram_endpoint(const Profile& profile, const Roots& roots) {
  // A URL that is only whitespace counts as unset and produces no warning.
  if (auto url = env_text("QUARN_TELEGRAM_URL")) {
    const char* dev = env("QUARN_TELEGRAM_DEV_PROFILE");
    if (dev == nullptr) {
      std::cerr
          << "Ignoring QUARN_TELEGRAM_URL: QUARN_TELEGRAM_DEV_PROFILE must be set to allow dev override\n";
    } else if (common::trim(dev) == profile.id()) {
      return *url;
    } else {
      std::cerr << fmt::format(
          "Ignoring QUARN_TELEGRAM_URL: profile {} does not match QUARN_TELEGRAM_DEV_PROFILE ({})\n",
          profile.id(), common::trim(dev));
    }
  }
  // Without an applicable override, the address uses the saved or newly assigned loopback port.
  return fmt::format("http://127.0.0.1:{}", telegram_port(profile, roots));
}

std::map<std::string, std::string> parse_terminal_overrides(std::string_view text) {
  // Headers match exactly and with case; agy and antigravity map to the same station, so the later
  // section overwrites the earlier one.
  static const std::map<std::string_view, std::string> kHeaders = {
      {"[agents.claude]", "ai:left:1"},      {"[agents.agy]", "ai:left:2"},
      {"[agents.antigravity]", "ai:left:2"}, {"[agents.codex]", "ai:left:3"},
      {"[agents.opencode]", "ai:left:4"},
  };
  std::map<std::string, std::string> out;
  std::optional<std::string> station;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Strips the CR of CRLF endings before trimming.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = common::trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      auto it = kHeaders.find(line);
      // An unknown header clears the station, so its command lines are ignored until a known
      // header appears.
      station = it == kHeaders.end() ? std::nullopt : std::optional<std::string>(it->second);
      continue;
    }
    // substr clamps for lines shorter than seven characters; lines such as comments that do not
    // start with "command" are skipped.
    if (!station || line.substr(0, 7) != "command") continue;
    std::string_view rest = common::trim(line.substr(7));
    // A key like "commandx" leaves text that does not start with '=', so it is skipped.
    if (rest.empty() || rest.front() != '=') continue;
    rest = common::trim(rest.substr(1));
    // At least three characters with quotes at both ends means a non-empty value; escapes are kept
    // literally, and a later line for the same station overwrites an earlier one.
    if (rest.size() >= 3 && rest.front() == '"' && rest.back() == '"')
      out[*station] = std::string(rest.substr(1, rest.size() - 2));
  }
  return out;
}

std::map<std::string, std::string> terminal_overrides(const Profile& profile, const Roots& roots) {
  try {
    std::string text = common::read_file(profile.folder(roots.data) / "terminals.toml");
    // Invalid UTF-8 yields no overrides, and read errors are caught below the same way.
    if (!common::is_valid_utf8(text)) return {};
    return parse_terminal_overrides(text);
  } catch (const Error&) {
    return {};
  }
}

}  // namespace profile
}  // namespace companion
