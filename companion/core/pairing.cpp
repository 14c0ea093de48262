/*
 * Pairs this computer with a server as a device and keeps the resulting credentials. The
 * command-line dispatch parses options and then checks status, runs the device-code pairing flow,
 * or hands login to browser_login. Pairing posts a start request, validates the challenge, prints
 * the verification address and polls until approval, expiry or failure; an approval is checked
 * like a login answer and stored by save_login. Credentials go to a path that must not exist yet,
 * through a staged file, and load accepts only a regular file owned by the effective user and not
 * writable by others. Each server answer fetched here passes bounded_json before its contents are
 * read.
 */
#include "companion/core/pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/url.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "companion/core/account.h"
#include "companion/core/browser_login.h"
#include "companion/core/platform.h"
#include "companion/core/profile.h"

#ifndef QUARN_VERSION_PLATFORM
// The platform suffix that version_text shows when the build does not define one.
#define QUARN_VERSION_PLATFORM "linux/x86_64"
#endif

namespace companion::pairing {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

// The four fields go out in a fixed order: the strings through json_quote, the version bare as a
// number. Doubled braces are fmt's escape for literal braces.
std::string Credentials::json() const {
  return fmt::format(R"({{"version":{},"server":{},"device_id":{},"device_token":{}}})", version,
                     common::json_quote(server), common::json_quote(device_id),
                     common::json_quote(device_token));
}

// A secret (device token or device code) is exactly 64 characters and must pass is_lower_hex.
bool secret(std::string_view text) { return text.size() == 64 && common::is_lower_hex(text); }

bool device_id(std::string_view text) { return common::is_uuid(text); }

// The name may have at most 80 bytes, not characters. It must be valid UTF-8 and hold no C0 or C1
// control code points, and at least one character must not be white space; an empty or all-blank
// name fails because printable stays false.
bool device_name(std::string_view name) {
  if (name.size() > 80 || !common::is_valid_utf8(name)) return false;
  bool printable = false;
  for (char32_t c : common::utf8_decode(name)) {
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return false;
    printable = printable || !common::is_white_space(c);
  }
  return printable;
}

common::Url origin(std::string_view text) {
  common::Url url;
  try {
    url = common::Url::parse(text);
  } catch (const Error& e) {
    throw Error("Invalid server origin.", e);
  }
  const bool loopback =
      url.host && (*url.host == "localhost" || *url.host == "127.0.0.1" || *url.host == "[::1]");
  if (!(url.scheme == "https" || (url.scheme == "http" && loopback)))
    throw Error("HTTPS is required except on loopback.");
  if (!url.username.empty() || !url.password.empty() || url.query || url.fragment || url.path != "/")
    throw Error("Use a server origin without credentials, query, fragment or path.");
  url.path = "/";
  return url;
}

// The checks run in a fixed order: the opened file's type, owner and mode, then the folder's mode,
// the size, the JSON shape, the field values and finally the server origin. The first failure
// throws.
Credentials load(const fs::path& path) {
  constexpr const char* kNotPrivate = "Credentials must be a private regular file (mode 0600).";
  // Opened once and examined through the descriptor, so that what is checked is what is read.
  // O_NONBLOCK: a FIFO in its place must not hold the open.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // With O_NOFOLLOW, opening a symbolic link fails with ELOOP; that case is reported as not
  // private instead of as a system error.
  if (!fd) {
    struct stat st {};
    if (errno == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw Error(kNotPrivate);
    throw Error::system(errno, path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error::system(errno, path);
  // A FIFO, device or directory that the open reached is refused here, before any read.
  if (!S_ISREG(st.st_mode)) throw Error(kNotPrivate);
  // Whoever can rewrite the file can point the agent at a relay of their own, so, as ssh does for
  // keys, only a file that the user alone can change is accepted.
  const std::string shown = common::utf8_lossy(path.native());
  // The owner is compared with the effective user, whose rights the process acts with.
  if (st.st_uid != ::geteuid())
    throw Error(
        fmt::format("Credentials file {} is not owned by the current user. Fix it with: chown {} {} && "
                    "chmod 600 {}",
                    shown, ::geteuid(), shown, shown));
  // Only the group and other write bits count, and read bits are not checked, so a 0644 file
  // passes while a 0664 file is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw Error(
        fmt::format("Credentials file {} is writable by other users (mode {:04o}). Fix it with: chmod 600 {}",
                    shown, st.st_mode & 07777, shown));
  // A folder that others may write lets them delete the file and put their own in its place,
  // unless the sticky bit keeps each user to their own entries (the rule ssh applies too).
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  struct stat folder_st {};
  if (::stat(folder.c_str(), &folder_st) != 0) throw Error::system(errno, folder);
  // A folder that others may write passes only with the sticky bit: mode 1777 is accepted, 0777 or
  // 0770 is refused.
  if ((folder_st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder_st.st_mode & S_ISVTX) == 0) {
    const std::string dir = common::utf8_lossy(folder.native());
    throw Error(fmt::format(
        "Credentials folder {} is writable by other users (mode {:04o}). Fix it with: chmod 700 {}", dir,
        folder_st.st_mode & 07777, dir));
  }
  // The size from fstat is checked first. The read is bounded as well, and EFBIG from it is
  // reported as the same size limit.
  if (static_cast<size_t>(st.st_size) > kMaxCredentialsBytes)
    throw Error("Credentials file exceeds the size limit.");
  std::optional<std::string> read = common::read_all(fd.get(), kMaxCredentialsBytes);
  if (!read && errno == EFBIG) throw Error("Credentials file exceeds the size limit.");
  if (!read) throw Error::system(errno, path);
  std::string text = std::move(*read);

  Credentials c;
  // Every shape error inside is wrapped once as an invalid credentials file, with the inner reason
  // attached.
  try {
    json doc = common::parse_json(text);
    if (!doc.is_object()) throw Error("expected a JSON object");
    auto text_field = [&](const char* key) {
      auto it = doc.find(key);
      if (it == doc.end()) throw Error(fmt::format("missing field \"{}\"", key));
      if (!it->is_string()) throw Error(fmt::format("field \"{}\" must be a string", key));
      return it->get<std::string>();
    };
    auto version = doc.find("version");
    if (version == doc.end()) throw Error("missing field \"version\"");
    // The version is range-checked as int64_t before narrowing to uint8_t, so 256 or -1 cannot
    // wrap into range; a float such as 1.0 fails is_number_integer.
    if (!version->is_number_integer() || version->get<int64_t>() < 0 || version->get<int64_t>() > 255)
      throw Error("field \"version\" must be an integer from 0 to 255");
    c.version = static_cast<uint8_t>(version->get<int64_t>());
    c.server = text_field("server");
    c.device_id = text_field("device_id");
    c.device_token = text_field("device_token");
  } catch (const Error& e) {
    throw Error("Invalid credentials file.", e);
  }
  // Only format version 1 is accepted. The token must be a 64-character secret and the id must
  // pass is_uuid.
  if (c.version != 1 || !secret(c.device_token) || !device_id(c.device_id))
    throw Error("Invalid device credentials.");
  // The call is made only for its throw: a saved server that origin() refuses rejects the whole
  // file.
  origin(c.server);
  return c;
}

// Refuses a relative path and any existing entry. This includes a dangling symbolic link, since
// lstat does not follow it. An lstat error other than ENOENT is refused too.
void available(const fs::path& path) {
  if (!path.is_absolute()) throw Error("Credentials path must be absolute.");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
    throw Error("Credentials already exist or cannot be checked; use another --credentials path.");
}

// Writes the credentials without overwriting anything. The JSON first goes to a uniquely named
// 0600 file in the target folder, which link_to then publishes under the final name, and the
// folder is synced afterwards.
void store(const fs::path& path, const Credentials& credentials) {
  available(path);
  const fs::path dir = path.parent_path();
  if (dir.empty() || path.filename().empty()) throw Error("Credentials directory is required.");
  struct stat st {};
  // A missing folder is created with its parents. Only the last folder is then set to owner_all
  // (0700).
  if (::lstat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error::system(ec.value(), dir);
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  // The temporary file sits in the target's own folder, and a fresh uuid keeps runs in the same
  // folder from sharing a name.
  common::StagedFile staged(dir / (".quarn-pair-" + common::uuid_v4() + ".tmp"), credentials.json(), 0600);
  // A nonzero code from link_to is a system error number; it is wrapped as the cause.
  if (int err = staged.link_to(path); err != 0)
    throw Error("Could not publish credentials without overwriting.", Error::system(err));
  common::sync_directory(dir);
  // The temporary name goes with `staged`; a failure to remove it is not the caller's concern.
}

// A set XDG_DATA_HOME wins and must be absolute, so an empty value throws. Otherwise HOME is used
// unchecked: HOME=/home/a gives /home/a/.local/share, then the program's folder and device.json.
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

// One client serves the whole process and is built on first use: 5 s to connect, 15 s in all, with
// TLS verification on.
const common::HttpClient& client() {
  static const common::HttpClient instance(
      common::HttpClientOptions{.connect_timeout = std::chrono::seconds(5),
                                .total_timeout = std::chrono::seconds(15),
                                .verify_tls = true});
  return instance;
}

// Rejects any 3xx status, a missing or non-JSON content type, and an oversized or failed body, all
// before parsing. It returns the status together with the parsed body.
std::pair<int, json> bounded_json(const common::HttpResponse& response) {
  if (response.status >= 300 && response.status <= 399)
    throw Error("Server redirected the device request; check the server configuration.");
  const std::string* type = response.header("content-type");
  // The type must start with application/json, so a parameter such as "; charset=utf-8" is
  // accepted. Any byte outside printable ASCII, apart from tab, then rejects it.
  bool is_json = type != nullptr && type->rfind("application/json", 0) == 0;
  if (type != nullptr) {
    for (unsigned char c : *type) is_json = is_json && (c == '\t' || (c >= 0x20 && c < 0x7f));
  }
  if (!is_json) throw Error("Server did not return JSON.");
  // A declared length is judged before the body. A number above the cap, or one too large for
  // uint64_t, throws; a value that does not parse as a whole number is left to the body checks
  // below.
  if (const std::string* length = response.header("content-length")) {
    uint64_t declared = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if ((ec == std::errc() && end == length->data() + length->size() && declared > kMaxResponseBytes) ||
        ec == std::errc::result_out_of_range)
      throw Error("Server response exceeds the size limit.");
  }
  // The body itself is checked as well, since a reply may carry no Content-Length. body_truncated
  // counts as oversize too.
  if (response.body_truncated || response.body.size() > kMaxResponseBytes)
    throw Error("Server response exceeds the size limit.");
  if (response.body_error) throw Error("Could not read the server response.", Error(*response.body_error));
  try {
    return {response.status, common::parse_json(response.body)};
  } catch (const Error& e) {
    throw Error("Invalid server response.", e);
  }
}

// Checks a token answer, stores it and returns the device id. The token must be a 64-character
// secret, the id a UUID and token_type exactly "Bearer"; any other members are ignored.
std::string save_login(const fs::path& credentials_path, std::string_view server, const json& answer) {
  auto token = answer.find("device_token");
  if (!answer.is_object() || token == answer.end() || !token->is_string())
    throw Error("Missing device credential.");
  auto id = answer.find("device_id");
  if (id == answer.end() || !id->is_string()) throw Error("Missing device identity.");
  auto type = answer.find("token_type");
  if (!secret(token->get<std::string>()) || !device_id(id->get<std::string>()) || type == answer.end() ||
      *type != "Bearer")
    throw Error("Invalid device credential response.");
  Credentials c{1, std::string(server), id->get<std::string>(), token->get<std::string>()};
  store(credentials_path, c);
  // Runs only after the file is stored, and nothing it fails at reaches the caller.
  on_device_paired(c.server, c.device_id);
  return c.device_id;
}

// A 200 must name the expected device and have active equal to true, or it throws. A 401 with a
// string error member means the login is gone and returns false. Any other answer throws, and the
// saved file is left in place.
bool active_login(int status, const json& body, std::string_view expected_device_id) {
  if (status == 200) {
    auto id = body.is_object() ? body.find("device_id") : body.end();
    auto active = body.is_object() ? body.find("active") : body.end();
    if (id != body.end() && id->is_string() && id->get<std::string>() == expected_device_id &&
        active != body.end() && *active == true)
      return true;
    throw Error("The server did not confirm this computer.");
  }
  if (status == 401 && body.is_object() && body.contains("error") && body["error"].is_string()) return false;
  throw Error("QUARN is temporarily unavailable. Your saved computer connection has been kept.");
}

// Keeps profile records after pairing, as far as it can. It finds the roots, makes and persists a
// profile, and records an owner account only when none is set yet. The workspace falls back to the
// profile folder's workspace subfolder.
void on_device_paired(std::string_view server, std::string_view device_id) {
  try {
    Roots roots = Roots::discover();
    profile::Profile p = profile::Profile::make(server, device_id);
    // A persist failure is caught on its own, so the owner account can still be set afterwards.
    try {
      profile::persist(p, roots);
    } catch (const Error&) {
      // Pairing succeeded already; without a saved profile the default workspace is used.
    }
    fs::path workspace = profile::workspace_path(p, roots.data).value_or(p.folder(roots.data) / "workspace");
    if (!profile::owner_account(p, roots)) {
      std::string account = account_id_for(server, device_id, workspace);
      profile::set_owner_account_if_empty(p, roots, account);
    }
  } catch (...) {
    // Best effort: the device is paired whatever happens to its profile here.
  }
}

namespace {

/// Sends a device-API request. A transport failure becomes `failure` with the cause; Ctrl+C
/// during the request counts once it has returned.
std::pair<int, json> device_request(const common::HttpRequest& request, const char* failure,
                                    int interrupt_fd) {
  common::HttpResponse response;
  try {
    // The body is capped at kMaxResponseBytes, and a transport error becomes `failure` with its
    // cause.
    response = client().send(request, kMaxResponseBytes);
  } catch (const Error& e) {
    throw Error(failure, e);
  }
  platform::check_interrupt(interrupt_fd);
  return bounded_json(response);
}

// The relative path is resolved against the origin, so "api/device/..." ends up under the origin's
// root.
common::HttpRequest post_json(const common::Url& origin, const char* path, const json& body) {
  return {"POST",
          origin.resolve(path).text(),
          {{"Content-Type", "application/json"}},
          common::json_text(body),
          {}};
}

// Asks the server whom the bearer token belongs to; callers pass the saved 64-character device
// token.
common::HttpRequest get_me(const common::Url& origin, const std::string& token) {
  return {"GET",
          origin.resolve("api/device/me").text(),
          {{"Authorization", "Bearer " + token}},
          std::nullopt,
          {}};
}

/// The string member `name` of an object, or empty.
std::string string_member(const json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The start answer; expires_in and interval are turned into durations in pair by multiplying them
// by timing.second.
struct Challenge {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  uint64_t expires_in = 0;
  uint64_t interval = 0;
};

Challenge read_challenge(const json& answer) {
  if (!answer.is_object()) throw Error("expected a JSON object");
  auto member = [&](const char* name) -> const json& {
    auto it = answer.find(name);
    if (it == answer.end()) throw Error(fmt::format("missing field \"{}\"", name));
    return *it;
  };
  auto text = [&](const char* name) {
    const json& value = member(name);
    if (!value.is_string()) throw Error(fmt::format("field \"{}\" must be a string", name));
    return value.get<std::string>();
  };
  auto number = [&](const char* name) {
    const json& value = member(name);
    if (!value.is_number_unsigned())
      throw Error(fmt::format("field \"{}\" must be an unsigned integer", name));
    return value.get<uint64_t>();
  };
  Challenge c;
  c.device_code = text("device_code");
  c.user_code = text("user_code");
  c.verification_uri = text("verification_uri");
  c.expires_in = number("expires_in");
  c.interval = number("interval");
  return c;
}

bool user_code(std::string_view code) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  return code.size() == 12 && std::all_of(code.begin(), code.end(),
                                          [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

}  // namespace

// Returns false when nothing is saved. It throws, keeping the file, when the saved server is
// another origin or the server cannot be reached. Only a clear 401 rejection moves the file aside
// as revoked-<uuid>.json in the same folder, so a fresh login can write to the original path.
bool reuse_login(const fs::path& credentials, const common::Url& requested, int interrupt_fd) {
  struct stat st {};
  // lstat counts a dangling symbolic link as present, so it goes on to fail in load instead of
  // reading as absent.
  if (::lstat(credentials.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw Error::system(errno, credentials);
  }
  const Credentials saved = load(credentials);
  if (!common::same_origin(origin(saved.server), requested))
    throw Error("The saved connection belongs to another QUARN server.");
  common::HttpResponse response;
  try {
    response = client().send(get_me(requested, saved.device_token), kMaxResponseBytes);
  } catch (const Error& e) {
    throw Error("QUARN is temporarily unavailable. Your saved connection has been kept.", e);
  }
  platform::check_interrupt(interrupt_fd);
  const auto [status, body] = bounded_json(response);
  if (active_login(status, body, saved.device_id)) return true;

  const fs::path dir = credentials.parent_path();
  if (dir.empty() || credentials.filename().empty()) throw Error("Credentials directory required.");
  const fs::path aside = dir / ("revoked-" + common::uuid_v4() + ".json");
  // The rename stays within one folder. If it fails, the caller sees an error instead of false, so
  // no new login is attempted over the old file.
  if (std::rename(credentials.c_str(), aside.c_str()) != 0)
    throw Error("Could not prepare a replacement computer connection.", Error::system(errno));
  return false;
}

void pair(std::string_view server, std::string_view name, const fs::path& credentials,
          const PairTiming& timing, int interrupt_fd) {
  // Every local check comes before any network request: the origin, a free credentials path and
  // the device name.
  const common::Url server_origin = origin(server);
  available(credentials);
  if (!device_name(name)) throw Error("Device name must contain 1 to 80 printable characters.");

  const auto [start_status, start_answer] =
      device_request(post_json(server_origin, "api/device/pairing/start", {{"device_name", name}}),
                     "Could not start device pairing.", interrupt_fd);
  // Only 201 starts a pairing; any other status throws with the code shown.
  if (start_status != 201)
    throw Error(fmt::format("Device pairing could not be started (HTTP {}).", start_status));
  Challenge challenge;
  try {
    challenge = read_challenge(start_answer);
  } catch (const Error& e) {
    throw Error("Invalid pairing challenge.", e);
  }
  // The device code is held to the same 64-character shape as a device token.
  if (!secret(challenge.device_code) || !user_code(challenge.user_code))
    throw Error("Invalid pairing challenge codes.");
  common::Url verification;
  try {
    verification = common::Url::parse(challenge.verification_uri);
  } catch (const Error& e) {
    throw Error("Invalid verification address.", e);
  }
  // The verification address may have its own path, but it must share the server's origin and
  // carry no user info, query or fragment.
  if (!common::same_origin(verification, server_origin) || !verification.username.empty() ||
      !verification.password.empty() || verification.query || verification.fragment)
    throw Error("Verification address does not match the pairing server.");
  // The expiry must be 1 to 300 seconds. The interval is not rejected here but clamped below.
  if (challenge.expires_in < 1 || challenge.expires_in > 300) throw Error("Invalid pairing expiry.");

  std::cout << fmt::format("Open {} and approve this device with code {}\n", verification.text(),
                           challenge.user_code)
            << std::flush;
  using Clock = std::chrono::steady_clock;
  // The deadline comes from a steady clock, so changes to the wall clock do not move it.
  const Clock::time_point deadline =
      Clock::now() + static_cast<int64_t>(challenge.expires_in) * timing.second;
  // The interval is clamped to 5 to 30 seconds: 0 gives 5, 7 gives 7 and 3600 gives 30. Taking the
  // minimum with 30 first keeps a huge unsigned value from turning negative in the signed cast.
  const auto interval =
      std::clamp<int64_t>(static_cast<int64_t>(std::min<uint64_t>(challenge.interval, 30)), 5, 30) *
      timing.second;
  while (true) {
    // The deadline is checked before every poll, the first one included.
    if (Clock::now() >= deadline) throw Error("Device pairing expired. Start again.");
    const auto [status, answer] = device_request(
        post_json(server_origin, "api/device/pairing/poll", {{"device_code", challenge.device_code}}),
        "Could not poll device pairing.", interrupt_fd);
    const std::string state = string_member(answer, "status");
    // Approval needs both 200 and "approved"; a 200 with any other state falls through to the
    // failure below.
    if (status == 200 && state == "approved") {
      // The approval carries what a sign-in's token answer does, and is checked the same way.
      save_login(credentials, server_origin.text(), answer);
      std::cout << "Device paired. Credentials saved privately. Start connect to enable your own computer's "
                   "terminals.\n"
                << std::flush;
      return;
    }
    // 409 and 410 end the flow with their own messages.
    if (status == 409) throw Error("Device pairing was already consumed. Start again.");
    if (status == 410) throw Error("Device pairing expired. Start again.");
    // Only 202 "pending" and 429 "slow_down" keep polling; slow_down leaves the interval as it is.
    if (!((status == 202 && state == "pending") || (status == 429 && state == "slow_down")))
      throw Error(fmt::format("Device pairing failed (HTTP {}).", status));
    // Rounded up, so that a wait never ends just short of the deadline and polls once more.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Waits for the shorter of the interval and the time left, never less than zero, while
    // watching interrupt_fd. With a 5 s interval and 3.2 s left it waits 3200 ms, and the next
    // deadline check then throws.
    platform::wait_readable(-1, interrupt_fd,
                            std::max(std::min(interval, left), std::chrono::milliseconds(0)));
  }
}

// Passes -1 as the interrupt descriptor, since dispatch sets up no Ctrl+C watch for this command.
// Any status other than 200 fails here, 401 included.
void status(const fs::path& credentials) {
  const Credentials saved = load(credentials);
  const common::Url server_origin = origin(saved.server);
  const auto [code, answer] =
      device_request(get_me(server_origin, saved.device_token), "Could not check device status.", -1);
  if (code != 200) throw Error(fmt::format("Device credential is inactive or rejected (HTTP {}).", code));
  const auto active = answer.is_object() ? answer.find("active") : answer.end();
  if (string_member(answer, "device_id") != saved.device_id || active == answer.end() || *active != true)
    throw Error("Server did not confirm this device identity.");
  std::cout << fmt::format("Device {}: active\n", saved.device_id) << std::flush;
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

// Adjacent string literals join the platform macro into one constant.
std::string version_text() { return "QUARN companion 0.1.9-beta.1 (" QUARN_VERSION_PLATFORM ")\n"; }

namespace {

// Each option may be given at most once. The credentials path is filled with the default when it
// is not given.
struct DeviceOptions {
  std::optional<std::string> server;
  std::optional<std::string> name;
  std::optional<fs::path> credentials;
  bool no_browser = false;
};

// args[0] is the command, already checked by dispatch. --no-browser is a flag for login only;
// every other option takes the next argument as its value, so "--name --server" makes "--server"
// the name. --server and --name are accepted, and required, only for login and pair.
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
    // A trailing option with no value, such as a lone --server, stops here.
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
  // The default path is worked out only when none was given, so the environment matters only then.
  if (!o.credentials) o.credentials = default_credentials();
  if (takes_server) {
    if (!o.server) throw Error("--server is required.");
    if (!o.name) throw Error("--name is required.");
  }
  return o;
}

}  // namespace

// Claims every non-empty command line. Help and version print and finish, login, pair and
// device-status run, and anything else throws instead of passing the line on. Only an empty line
// is left to the next dispatcher.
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
  if (command != "login" && command != "pair" && command != "device-status")
    throw Error("Unknown command. Use --help.");
  const DeviceOptions options = parse_device_options(args);
  if (command == "device-status") {
    pairing::status(*options.credentials);
    return Dispatch::done;
  }
  // The flow races Ctrl+C: every wait of it watches this, and Ctrl+C abandons it.
  platform::CtrlC ctrl_c;
  // An interruption becomes a cancellation message for the command; every other error passes
  // through unchanged.
  try {
    if (command == "login") {
      browser_login::login(*options.server, *options.name, *options.credentials, !options.no_browser, {},
                           ctrl_c.fd());
    } else {
      // {} leaves every PairTiming field at its default.
      pair(*options.server, *options.name, *options.credentials, {}, ctrl_c.fd());
    }
  } catch (const platform::Interrupted&) {
    throw Error(command == "login" ? "Computer connection cancelled." : "Device pairing cancelled.");
  }
  return Dispatch::done;
}

}  // namespace companion::pairing
