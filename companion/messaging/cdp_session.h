#pragma once
// DevTools sessions of the WhatsApp bridge: how it reaches the WhatsApp Web tab (the shared pipe
// or the TCP fallback port), one command, page scripts, and the TCP fallback launch with its
// identity check. Every call blocks; the bridge makes them on worker threads, one operation at a
// time (it holds its permit).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/process.h"
#include "companion/messaging/cdp_pipe.h"

namespace companion::whatsapp_web {

/// How long one DevTools exchange over TCP may take (HTTP request, connect, or a reply).
inline constexpr std::chrono::seconds kTcpExchangeLimit{10};

/// The session's pipe, shared by every clone of its endpoint; `lock` is held for each command.
struct SharedPipe {
  explicit SharedPipe(std::unique_ptr<cdp_pipe::PipeCdp> p) : pipe(std::move(p)) {}
  std::mutex lock;
  std::unique_ptr<cdp_pipe::PipeCdp> pipe;
};

/// The TCP fallback: the browser's DevTools port on 127.0.0.1 and its WebSocket path.
struct TcpEndpoint {
  std::string warning;       // why the pipe was not used
  std::string browser_path;  // "/devtools/browser/...", 18 to 100 bytes
  uint16_t port = 0;
};

using Endpoint = std::variant<std::shared_ptr<SharedPipe>, TcpEndpoint>;

/// https on the WhatsApp Web host, no port but 443, no user name or password.
bool valid_whatsapp_target(std::string_view url);

/// Proves that the browser on `port` is the one whose WebSocket path is `browser_path`. Throws
/// "CDP browser GUID changed; refusing endpoint", or the HTTP client's or JSON error.
void verify_browser_guid(uint16_t port, std::string_view browser_path);

/// One open DevTools connection to the WhatsApp tab, owned by one operation: a WebSocket to the
/// tab, or the session's shared pipe.
class WsStream {
 public:
  explicit WsStream(std::shared_ptr<SharedPipe> pipe);
  WsStream(WsStream&&) noexcept;
  WsStream& operator=(WsStream&&) noexcept;
  ~WsStream();

  /// For open_cdp: a WebSocket to `url` (already checked). Throws the connection error.
  static WsStream connect(const std::string& host, uint16_t port, const std::string& target);

 private:
  friend nlohmann::json cdp_call(WsStream& stream, std::string_view method, const nlohmann::json& params);
  struct Socket;
  std::shared_ptr<SharedPipe> pipe_;
  std::unique_ptr<Socket> socket_;
};

/// Opens a stream to the WhatsApp tab. Over TCP: identity check, target search ("No browser page
/// target found", "Target has no webSocketDebuggerUrl", "Untrusted CDP endpoint"), connect.
WsStream open_cdp(const Endpoint& endpoint);

/// One command; its "result" (null when none). Over a pipe the first command attaches to the
/// WhatsApp page ("No WhatsApp page target", "Missing CDP target", "Missing CDP session").
/// Over a WebSocket: "CDP response timed out", "CDP connection closed", "CDP error: ...".
nlohmann::json cdp_call(WsStream& stream, std::string_view method, const nlohmann::json& params);

/// Evaluates a page script and returns its value (null for undefined). Throws "Page script
/// error: ..." when the script threw.
nlohmann::json cdp_eval_on(WsStream& stream, std::string_view expression);
nlohmann::json cdp_eval(const Endpoint& endpoint, std::string_view expression);

/// The port and browser WebSocket path of a DevToolsActivePort text, when both are valid.
std::optional<std::pair<uint16_t, std::string>> parse_active_port(std::string_view text);

/// A browser started for the TCP fallback, and how to reach it.
struct TcpLaunch {
  std::unique_ptr<common::GroupChild> child;
  TcpEndpoint endpoint;
};

/// Starts `browser` with a DevTools port and waits up to 8 s for a new DevToolsActivePort whose
/// browser passes the identity check. Ends the browser and throws "WhatsApp pipe failed (REASON);
/// browser fallback identity could not be verified" when none does or the browser exits.
TcpLaunch launch_tcp(const std::filesystem::path& browser, const std::filesystem::path& profile,
                     const std::string& reason);

/// Ends the browser's whole process group and reaps its leader. Never fails.
void terminate_browser(common::GroupChild& child);

}  // namespace companion::whatsapp_web
