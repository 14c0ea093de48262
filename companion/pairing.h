#pragma once
// The device credentials file, server origins, the device-API HTTP client with its limits, and
// the command-line family help / version / login / pair / device-status.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "companion/dispatch.h"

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

/// Stores the credentials of a browser sign-in's token answer; returns the device id.
std::string save_login(const std::filesystem::path& credentials_path, std::string_view server,
                       const nlohmann::json& answer);
/// Reads the answer to api/device/me: true active, false rejected (401 with an error). Throws.
bool active_login(int status, const nlohmann::json& body, std::string_view expected_device_id);
/// Best-effort set-up of a newly paired device's profile; never fails.
void on_device_paired(std::string_view server, std::string_view device_id);

/// help, version, login, pair, device-status; any other non-empty command line is an error.
Dispatch dispatch(const Args& args);

/// The help text and the version line, as printed.
std::string help_text();
std::string version_text();

}  // namespace companion::pairing
