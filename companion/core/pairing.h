#pragma once
// The device credentials file, server origins, the device-API HTTP client with its limits, and
// the command-line family help / version / login / pair / device-status.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "companion/core/dispatch.h"

namespace common {
struct Url;
class HttpClient;
struct HttpResponse;
}  // namespace common

namespace companion::pairing {

/// The proof of one paired computer. The token is a secret: never printed or logged.
struct Credentials {
  uint8_t version = 1;
  std::string server;
  std::string device_id;
  std::string device_token;

  /// The account label "<server>:<device_id>".
  std::string account_label() const { return server + ":" + device_id; }
  /// The compact JSON of the file, in its field order.
  std::string json() const;
};

/// The largest credentials file and the largest server answer read.
inline constexpr size_t kMaxCredentialsBytes = 65536;
inline constexpr size_t kMaxResponseBytes = 65536;

/// Reads and validates a credentials file. Throws common::Error.
Credentials load(const std::filesystem::path& path);
/// Publishes a new credentials file (0600), never replacing an existing one. Throws common::Error.
void store(const std::filesystem::path& path, const Credentials& credentials);
/// Throws unless `path` is absolute and nothing exists there yet.
void available(const std::filesystem::path& path);
/// `<XDG_DATA_HOME or HOME/.local/share>/quarn-companion/device.json`. Throws common::Error.
std::filesystem::path default_credentials();

/// Validates a server origin: https (http only on loopback), nothing but scheme, host and port.
/// The result's text() is the canonical origin, ending with "/". Throws common::Error.
common::Url origin(std::string_view text);

/// The device-API client: no redirects, 5 s to connect, 15 s a request, TLS verified.
const common::HttpClient& client();

/// Sends a device-API request and reads its answer within the limits: redirects, a missing JSON
/// content type and bodies above 65536 bytes are refused. Returns the status and the JSON.
/// Throws common::Error.
std::pair<int, nlohmann::json> bounded_json(const common::HttpResponse& response);

/// 64 lowercase hexadecimal characters.
bool secret(std::string_view text);
/// Any UUID form.
bool device_id(std::string_view text);
/// A name a device may be given: UTF-8 of at most 80 bytes with something besides white space
/// and no control character.
bool device_name(std::string_view name);

/// Stores the credentials of a browser sign-in's token answer; returns the device id.
std::string save_login(const std::filesystem::path& credentials_path, std::string_view server,
                       const nlohmann::json& answer);
/// Reads the answer to api/device/me: true active, false rejected (401 with an error). Throws.
bool active_login(int status, const nlohmann::json& body, std::string_view expected_device_id);
/// Best-effort set-up of a newly paired device's profile; never fails.
void on_device_paired(std::string_view server, std::string_view device_id);

/// Whether the credentials file holds an active connection to `origin` (checked with the
/// server). An inactive one is moved aside to "revoked-<uuid>.json" and false returned; no file
/// is false too. A file of another server, an unreachable server or an unclear answer throws
/// common::Error and leaves the file alone. `interrupt_fd` as for browser_login::login.
bool reuse_login(const std::filesystem::path& credentials, const common::Url& origin, int interrupt_fd = -1);

/// The waits of a pairing. The server gives them in seconds; tests make a second shorter.
struct PairTiming {
  std::chrono::milliseconds second = std::chrono::seconds(1);
};

/// Device-code pairing: asks the server for a code, prints where to approve it, polls until the
/// approval and stores the credentials. `interrupt_fd` turns readable on Ctrl+C (-1: none), which
/// throws platform::Interrupted; other failures throw common::Error. Blocks the calling thread.
void pair(std::string_view server, std::string_view name, const std::filesystem::path& credentials,
          const PairTiming& timing = {}, int interrupt_fd = -1);

/// Asks the server whether the stored credentials are accepted; prints "Device <id>: active".
/// Throws common::Error otherwise.
void status(const std::filesystem::path& credentials);

/// help, version, login, pair, device-status; any other non-empty command line is an error.
Dispatch dispatch(const Args& args);

/// The help text and the version line, as printed.
std::string help_text();
std::string version_text();

}  // namespace companion::pairing
