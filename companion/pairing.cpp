/*
 * Device pairing support for the companion: validating server origins and device secrets, reading
 * and creating the credentials file, reading bounded device-API answers, turning a sign-in's token
 * answer into stored credentials, and the help, version and device-command line parsing.
 * save_login ties the pieces together: it validates the answer, store publishes the file
 * create-only through a staged temporary and a link, and on_device_paired then sets up the
 * device's profile on a best-effort basis. load applies the same secret, id and origin rules to a
 * file read back from disk.
 */
#include "companion/pairing.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/url.h"
#include "common/uuid.h"
#include "companion/profile.h"
#include "companion/terminals.h"

#ifndef QUARN_VERSION_PLATFORM
// Build-time fallback for the platform shown by version_text when no other value is defined.
#define QUARN_VERSION_PLATFORM "linux/x86_64"
#endif

namespace companion::pairing {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

// Field order is fixed as version, server, device_id, device_token; each string goes through
// json_quote, and the braces are doubled because fmt treats single braces as placeholders.
std::string Credentials::json() const {
  return fmt::format(R"({{"version":{},"server":{},"device_id":{},"device_token":{}}})", version,
                     common::json_quote(server), common::json_quote(device_id), common::json_quote(device_token));
}

// Exactly 64 characters, each 0-9 or a-f; an uppercase hex digit or a 63-character token is
// refused.
bool secret(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool device_id(std::string_view text) { return common::is_uuid(text); }

// Parse errors are rethrown as "Invalid server origin." with the parser's error kept as the cause.
common::Url origin(std::string_view text) {
  common::Url url;
  try {
    url = common::Url::parse(text);
  } catch (const Error& e) {
    throw Error("Invalid server origin.", e);
  }
  const bool loopback = url.host && (*url.host == "localhost" || *url.host == "127.0.0.1" || *url.host == "[::1]");
  // Any scheme other than https, or http to a non-loopback host, is refused, so ftp and mailto
  // fail here too.
  if (!(url.scheme == "https" || (url.scheme == "http" && loopback))) throw Error("HTTPS is required except on loopback.");
  // Query and fragment are optionals, so an empty "?" or "#" still counts as present and is
  // refused; the path must be exactly "/".
  if (!url.username.empty() || !url.password.empty() || url.query || url.fragment || url.path != "/")
    throw Error("Use a server origin without credentials, query, fragment or path.");
  url.path = "/";
  return url;
}

// Checks run from cheapest to costliest: file type and size, then JSON shape, then the value
// rules, then the origin.
Credentials load(const fs::path& path) {
  struct stat st{};
  // lstat does not follow symlinks, so a link to a valid file is refused as not regular; a missing
  // file yields the system error naming the path.
  if (::lstat(path.c_str(), &st) != 0) throw Error::system(errno, path);
  if (!S_ISREG(st.st_mode)) throw Error("Credentials must be a private regular file (mode 0600).");
  // Size is checked on the stat result and again on the text actually read, in case the file
  // changed between the two.
  if (static_cast<size_t>(st.st_size) > kMaxCredentialsBytes) throw Error("Credentials file exceeds the size limit.");
  std::string text = common::read_file(path);
  if (text.size() > kMaxCredentialsBytes) throw Error("Credentials file exceeds the size limit.");

  Credentials c;
  try {
    json doc = common::parse_json(text);
    if (!doc.is_object()) throw Error("expected a JSON object");
    // Reads a required string field, naming the key in the error; unknown extra fields are
    // ignored.
    auto text_field = [&](const char* key) {
      auto it = doc.find(key);
      if (it == doc.end()) throw Error(fmt::format("missing field \"{}\"", key));
      if (!it->is_string()) throw Error(fmt::format("field \"{}\" must be a string", key));
      return it->get<std::string>();
    };
    auto version = doc.find("version");
    if (version == doc.end()) throw Error("missing field \"version\"");
    // The range is checked on the int64 before narrowing, so a value such as 300 is refused
    // instead of wrapping to 44 in uint8_t.
    if (!version->is_number_integer() || version->get<int64_t>() < 0 || version->get<int64_t>() > 255)
      throw Error("field \"version\" must be an integer from 0 to 255");
    c.version = static_cast<uint8_t>(version->get<int64_t>());
    c.server = text_field("server");
    c.device_id = text_field("device_id");
    c.device_token = text_field("device_token");
  } catch (const Error& e) {
    throw Error("Invalid credentials file.", e);
  }
  // Structural errors above are wrapped as "Invalid credentials file."; this line rejects
  // well-formed files with the wrong version, token or id.
  if (c.version != 1 || !secret(c.device_token) || !device_id(c.device_id)) throw Error("Invalid device credentials.");
  // Only validates the server; the stored text is kept as written, not replaced by the canonical
  // origin.
  origin(c.server);
  return c;
}

// Precondition of store: an absolute path with nothing at it, not even a dangling symlink; any
// lstat failure other than ENOENT also refuses, because existence cannot be ruled out.
void available(const fs::path& path) {
  if (!path.is_absolute()) throw Error("Credentials path must be absolute.");
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
    throw Error("Credentials already exist or cannot be checked; use another --credentials path.");
}

// Create-only publication: the content goes to a uniquely named temporary in the same folder with
// mode 0600, then link_to gives it the final name, failing if another writer got there first.
void store(const fs::path& path, const Credentials& credentials) {
  available(path);
  const fs::path dir = path.parent_path();
  if (dir.empty() || path.filename().empty()) throw Error("Credentials directory is required.");
  struct stat st{};
  // A missing parent folder is created and made owner-only; a folder that already exists keeps its
  // permissions.
  if (::lstat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error::system(ec.value(), dir);
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  // The uuid in the name keeps concurrent writers from sharing a temporary, and placing it beside
  // the target keeps both in one folder.
  common::StagedFile staged(dir / (".quarn-pair-" + common::uuid_v4() + ".tmp"), credentials.json(), 0600);
  // A nonzero err is an errno-style code; racing writers that all passed available() lose here.
  if (int err = staged.link_to(path); err != 0)
    throw Error("Could not publish credentials without overwriting.", Error::system(err));
  // Syncs the folder so the new directory entry is made durable, not just the file's data.
  common::sync_directory(dir);
  // The temporary name goes with `staged`; a failure to remove it is not the caller's concern.
}

// XDG_DATA_HOME wins when set and must be absolute; HOME is used as given.
fs::path default_credentials() {
  fs::path base;
  if (const char* data_home = std::getenv("XDG_DATA_HOME")) {
    base = data_home;
    if (!base.is_absolute()) throw Error("XDG_DATA_HOME must be absolute.");
  } else if (const char* home = std::getenv("HOME")) {
    base = fs::path(home) / ".local/share";
  } else {
    throw Error("Use --credentials with an absolute path.");
  }
  return base / "quarn-companion" / "device.json";
}

// Function-local static: built once on first use, even with concurrent first callers, and shared
// by every device-API request.
const common::HttpClient& client() {
  static const common::HttpClient instance(common::HttpClientOptions{
      .connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(15), .verify_tls = true});
  return instance;
}

std::pair<int, json> bounded_json(const common::HttpResponse& response) {
  // Any 3xx is refused outright, so a redirect never carries the device request elsewhere.
  if (response.status >= 300 && response.status <= 399)
    throw Error("Server redirected the device request; check the server configuration.");
  const std::string* type = response.header("content-type");
  // The type must start with lowercase "application/json"; parameters such as charset are allowed,
  // but the comparison is case-sensitive, so "Application/JSON" is refused.
  bool is_json = type != nullptr && type->rfind("application/json", 0) == 0;
  if (type != nullptr) {
    // Any control or non-ASCII byte in the header also disqualifies it.
    for (unsigned char c : *type) is_json = is_json && (c == '\t' || (c >= 0x20 && c < 0x7f));
  }
  if (!is_json) throw Error("Server did not return JSON.");
  // A declared length is checked before the body: a parseable value above the limit, or one too
  // large for uint64, is refused; any other malformed value is left to the body checks.
  if (const std::string* length = response.header("content-length")) {
    uint64_t declared = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if ((ec == std::errc() && end == length->data() + length->size() && declared > kMaxResponseBytes) ||
        ec == std::errc::result_out_of_range)
      throw Error("Server response exceeds the size limit.");
  }
  // Covers bodies without a declared length, such as chunked ones: a truncated read or more than
  // 65536 bytes is refused.
  if (response.body_truncated || response.body.size() > kMaxResponseBytes)
    throw Error("Server response exceeds the size limit.");
  // A read failure is reported only after the size checks, so an oversized answer gets the size
  // message.
  if (response.body_error) throw Error("Could not read the server response.", Error(*response.body_error));
  try {
    return {response.status, common::parse_json(response.body)};
  } catch (const Error& e) {
    throw Error("Invalid server response.", e);
  }
}

// Validation happens before anything is written, so a bad answer never creates a file.
std::string save_login(const fs::path& credentials_path, std::string_view server, const json& answer) {
  auto token = answer.find("device_token");
  // Checks run in a fixed order that picks the message: token missing or not a string, then id,
  // then the token format, id format and a token_type of exactly "Bearer".
  if (!answer.is_object() || token == answer.end() || !token->is_string()) throw Error("Missing device credential.");
  auto id = answer.find("device_id");
  if (id == answer.end() || !id->is_string()) throw Error("Missing device identity.");
  auto type = answer.find("token_type");
  if (!secret(token->get<std::string>()) || !device_id(id->get<std::string>()) || type == answer.end() ||
      *type != "Bearer")
    throw Error("Invalid device credential response.");
  // Saved as version 1 with the server text as passed in.
  Credentials c{1, std::string(server), id->get<std::string>(), token->get<std::string>()};
  store(credentials_path, c);
  // Runs only after the file is published; it never throws, so the device id is returned even if
  // the profile set-up fails.
  on_device_paired(c.server, c.device_id);
  return c.device_id;
}

// Only a 401 carrying a string error counts as rejection; every other non-200 answer throws the
// temporarily-unavailable message.
bool active_login(int status, const json& body, std::string_view expected_device_id) {
  if (status == 200) {
    auto id = body.is_object() ? body.find("device_id") : body.end();
    auto active = body.is_object() ? body.find("active") : body.end();
    // active must be the JSON boolean true; the number 1 or a mismatched id gives "did not
    // confirm".
    if (id != body.end() && id->is_string() && id->get<std::string>() == expected_device_id && active != body.end() &&
        *active == true)
      return true;
    throw Error("The server did not confirm this computer.");
  }
  if (status == 401 && body.is_object() && body.contains("error") && body["error"].is_string()) return false;
  throw Error("QUARN is temporarily unavailable. Your saved computer connection has been kept.");
}

// Order: record the profile, find its workspace, then set the owner account only when none exists
// yet.
void on_device_paired(std::string_view server, std::string_view device_id) {
  try {
    Roots roots = Roots::discover();
    profile::Profile p = profile::Profile::make(server, device_id);
    try {
      // A failure to persist is ignored so the remaining steps still run.
      profile::persist(p, roots);
    } catch (const Error&) {
    }
    // Falls back to the profile's own workspace folder when no workspace is recorded.
    fs::path workspace = profile::workspace_path(p, roots.data).value_or(p.folder(roots.data) / "workspace");
    // The account is derived from "<server>:<device_id>" and the workspace, and set only if still
    // empty.
    if (!profile::owner_account(p, roots)) {
      std::string account = terminals::account_of(std::string(server) + ":" + std::string(device_id), workspace);
      profile::set_owner_account_if_empty(p, roots, account);
    }
  } catch (...) {
    // Best effort: the device is paired whatever happens to its profile here.
  }
}

std::string help_text() {
  return "QUARN companion 0.1.9-beta.1\n"
         "  login --server HTTPS_ORIGIN --name DEVICE [--credentials ABSOLUTE_PATH]\n"
         "  device-status [--credentials ABSOLUTE_PATH]\n"
         "  connect --credentials ABSOLUTE_PATH --workspace ABSOLUTE_DIRECTORY\n"
         "  pair --server HTTPS_ORIGIN --name DEVICE [--credentials ABSOLUTE_PATH] (older manual pairing)\n"
         "Login opens your browser and saves the computer connection automatically.\n"
         "The desktop installer keeps the connection running in the background.\n";
}

std::string version_text() { return "QUARN companion 0.1.9-beta.1 (" QUARN_VERSION_PLATFORM ")\n"; }

namespace {

// Unset optionals mean the option was not given.
struct DeviceOptions {
  std::optional<std::string> server;
  std::optional<std::string> name;
  std::optional<fs::path> credentials;
  bool no_browser = false;
};

// --no-browser is a value-less flag accepted once and only by login; every other option takes the
// next argument and may appear once, and --server and --name are accepted only by login and pair.
DeviceOptions parse_device_options(const Args& args) {
  const std::string& command = args[0];
  const bool takes_server = command == "login" || command == "pair";
  DeviceOptions o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--no-browser" && command == "login" && !o.no_browser) {
      o.no_browser = true;
      continue;
    }
    // A trailing option with no value, including a second --no-browser at the end, fails here.
    if (i + 1 >= args.size()) throw Error("Each option requires a value.");
    const std::string& value = args[++i];
    if (option == "--server" && takes_server && !o.server) {
      o.server = value;
    } else if (option == "--name" && takes_server && !o.name) {
      o.name = value;
    } else if (option == "--credentials" && !o.credentials) {
      o.credentials = fs::path(value);
    } else {
      throw Error("Unknown or repeated option. Use --help.");
    }
  }
  // Resolved after parsing so an explicit --credentials is never overridden; the default lookup
  // can itself throw.
  if (!o.credentials) o.credentials = default_credentials();
  if (takes_server) {
    if (!o.server) throw Error("--server is required.");
    if (!o.name) throw Error("--name is required.");
  }
  return o;
}

}  // namespace

// An empty line is left to other handlers; help and version print and finish; anything but the
// three device commands is an error.
Dispatch dispatch(const Args& args) {
  if (args.empty()) return Dispatch::not_mine;
  const std::string& command = args[0];
  if (command == "-h" || command == "--help") {
    std::cout << help_text() << std::flush;
    return Dispatch::done;
  }
  if (command == "-V" || command == "--version") {
    std::cout << version_text() << std::flush;
    return Dispatch::done;
  }
  if (command != "login" && command != "pair" && command != "device-status") throw Error("Unknown command. Use --help.");
  DeviceOptions options = parse_device_options(args);
  (void)options;
  throw Error(fmt::format("The {} command is not available in this build yet.", command));
}

}  // namespace companion::pairing
