/*
 * Reaches the WhatsApp Web page over DevTools, either through a shared PipeCdp or over TCP.
 * open_cdp picks the path from the Endpoint. For a pipe, WsStream only carries the shared pipe,
 * and the first call attaches to the page target and stores the session on the pipe. For TCP, it
 * rechecks the browser's websocket URL, takes the first WhatsApp page from /json/list and opens a
 * Beast websocket on loopback. cdp_call sends one request and waits for the reply with the same
 * id; cdp_eval_on wraps Runtime.evaluate. launch_tcp starts a browser on a random debugging port
 * and polls DevToolsActivePort until a new entry can be verified.
 */
#include "companion/messaging/cdp_session.h"

#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/url.h"

namespace companion::whatsapp_web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWhatsAppHost = "web.whatsapp.com";

/// A fresh client for the browser's DevTools HTTP endpoints: no proxy, no redirects, and the same
/// limit as any other DevTools exchange so that a hung browser cannot hold the bridge.
json get_json(uint16_t port, std::string_view path) {
  common::HttpClient client(common::HttpClientOptions{.connect_timeout = kTcpExchangeLimit,
                                                      .total_timeout = kTcpExchangeLimit,
                                                      .verify_tls = true,
                                                      .no_proxy = true});
  common::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  // DevTools answers are small; a browser that sends more than this is not one we talk to.
  common::HttpResponse response = client.send(request, 4'000'000);
  // A body that failed part way (for example past the byte limit) is raised as an error, not
  // parsed.
  if (response.body_error) throw Error(*response.body_error);
  return common::parse_json(response.body);
}

// Any read failure, a missing file included, counts as empty text, which launch_tcp treats as no
// port written yet.
std::string read_text(const fs::path& path) {
  try {
    return common::read_file(path);
  } catch (const Error&) {
    return {};
  }
}

/// A text of a JSON object member, or null.
const std::string* string_member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  // The pointer aims into `object` and is valid only while that JSON value lives unchanged.
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool is_whatsapp_page(const json& target) {
  const std::string* type = string_member(target, "type");
  const std::string* url = string_member(target, "url");
  // A target counts only when it is a page and its URL passes valid_whatsapp_target; other tabs
  // and workers are skipped.
  return type && *type == "page" && url && valid_whatsapp_target(*url);
}

/// The first tab of the WhatsApp Web origin in a list of targets, in list order.
const json* first_whatsapp_page(const json& targets) {
  if (!targets.is_array()) return nullptr;
  for (const json& target : targets) {
    if (is_whatsapp_page(target)) return &target;
  }
  return nullptr;
}

json pipe_call(SharedPipe& shared, std::string_view method, const json& params) {
  // The lock covers attaching as well as the call, so two threads cannot both attach or interleave
  // exchanges on the one pipe.
  std::lock_guard lock(shared.lock);
  cdp_pipe::PipeCdp& pipe = *shared.pipe;
  if (!pipe.session_id) {
    json targets = pipe.raw("Target.getTargets", json::object(), std::nullopt);
    const auto infos = targets.is_object() ? targets.find("targetInfos") : targets.end();
    const json* page = infos != targets.end() ? first_whatsapp_page(*infos) : nullptr;
    if (!page) throw Error("No WhatsApp page target");
    const std::string* target_id = string_member(*page, "targetId");
    if (!target_id) throw Error("Missing CDP target");
    json attached =
        pipe.raw("Target.attachToTarget", json{{"targetId", *target_id}, {"flatten", true}}, std::nullopt);
    const std::string* session = string_member(attached, "sessionId");
    if (!session) throw Error("Missing CDP session");
    // Stored on the pipe, not the stream, so every WsStream sharing this pipe reuses the one
    // attached session.
    pipe.session_id = *session;
  }
  return pipe.raw(method, params, pipe.session_id);
}

}  // namespace

struct WsStream::Socket {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  uint64_t next_id = 1;

  /// Runs the started operation to its end; the socket's deadline bounds it.
  void run() {
    // After run() returns, the io_context is stopped; without restart() the next run() would
    // return at once and the operation would never finish.
    io.restart();
    io.run();
  }
};

WsStream::WsStream(std::shared_ptr<SharedPipe> pipe) : pipe_(std::move(pipe)) {}
WsStream::WsStream(WsStream&&) noexcept = default;
WsStream& WsStream::operator=(WsStream&&) noexcept = default;
WsStream::~WsStream() = default;

WsStream WsStream::connect(const std::string& host, uint16_t port, const std::string& target) {
  // A stream with no pipe, so cdp_call takes the socket path.
  WsStream stream(nullptr);
  stream.socket_ = std::make_unique<Socket>();
  Socket& s = *stream.socket_;
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) throw Error(ec.message());
  // The deadline set here is still running during the handshake, so connecting and handshaking
  // share one limit.
  s.ws.next_layer().expires_after(kTcpExchangeLimit);
  s.ws.next_layer().async_connect(asio::ip::tcp::endpoint(address, port),
                                  [&](beast::error_code e) { ec = e; });
  s.run();
  if (ec) throw Error(ec.message());
  s.ws.async_handshake(fmt::format("{}:{}", host, port), target, [&](beast::error_code e) { ec = e; });
  s.run();
  if (ec) throw Error(ec.message());
  return stream;
}

bool valid_whatsapp_target(std::string_view url) {
  try {
    const common::Url parsed = common::Url::parse(url);
    // The parser drops a port that is the scheme's default, so 443 reads as no port.
    return parsed.scheme == "https" && parsed.host == kWhatsAppHost && !parsed.port &&
           parsed.username.empty() && parsed.password.empty();
  } catch (const Error&) {
    return false;
  }
}

void verify_browser_guid(uint16_t port, std::string_view browser_path) {
  const json version = get_json(port, "/json/version");
  const std::string* url = string_member(version, "webSocketDebuggerUrl");
  // The path holds the browser's GUID; if another browser instance now listens on the port, its
  // URL differs and the endpoint is refused.
  if (!url || *url != fmt::format("ws://127.0.0.1:{}{}", port, browser_path))
    throw Error("CDP browser GUID changed; refusing endpoint");
}

WsStream open_cdp(const Endpoint& endpoint) {
  if (auto pipe = std::get_if<std::shared_ptr<SharedPipe>>(&endpoint)) return WsStream(*pipe);
  const TcpEndpoint& tcp = std::get<TcpEndpoint>(endpoint);
  verify_browser_guid(tcp.port, tcp.browser_path);
  const json targets = get_json(tcp.port, "/json/list");
  if (!targets.is_array()) throw Error("The browser's target list is not a JSON array");
  const json* page = first_whatsapp_page(targets);
  if (!page) throw Error("No browser page target found");
  const std::string* address = string_member(*page, "webSocketDebuggerUrl");
  if (!address) throw Error("Target has no webSocketDebuggerUrl");
  const common::Url url = common::Url::parse(*address);
  if (url.scheme != "ws" || url.host != "127.0.0.1" || !url.username.empty() || !url.password.empty() ||
      url.query || url.fragment)
    throw Error("Untrusted CDP endpoint");
  // The parser drops a default port, so a URL with none means port 80 for ws.
  return WsStream::connect("127.0.0.1", url.port.value_or(80), url.path);
}

json cdp_call(WsStream& stream, std::string_view method, const json& params) {
  if (stream.pipe_) return pipe_call(*stream.pipe_, method, params);
  WsStream::Socket& s = *stream.socket_;
  const uint64_t id = s.next_id++;
  const std::string request = common::json_text(json{{"id", id}, {"method", method}, {"params", params}});
  beast::error_code ec;
  s.ws.text(true);
  // The deadline is set once before the loop, so it bounds the whole wait, not each skipped
  // message.
  s.ws.next_layer().expires_after(kTcpExchangeLimit);
  s.ws.async_write(asio::buffer(request), [&](beast::error_code e, size_t) { ec = e; });
  s.run();
  if (ec) throw Error(ec.message());
  s.ws.next_layer().expires_after(kTcpExchangeLimit);
  for (;;) {
    beast::flat_buffer buffer;
    s.ws.async_read(buffer, [&](beast::error_code e, size_t) { ec = e; });
    s.run();
    if (ec == beast::error::timeout) throw Error("CDP response timed out", Error("deadline has elapsed"));
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset)
      throw Error("CDP connection closed");
    if (ec) throw Error(ec.message());
    // Binary frames are skipped; replies always come as text.
    if (!s.ws.got_text()) continue;
    json message = common::parse_json(beast::buffers_to_string(buffer.data()));
    if (!message.is_object() || !cdp_pipe::is_reply_to(message, id)) continue;
    if (auto error = message.find("error"); error != message.end()) {
      const std::string* text = string_member(*error, "message");
      throw Error(fmt::format("CDP error: {}", text ? *text : "unknown"));
    }
    auto result = message.find("result");
    return result == message.end() ? json(nullptr) : std::move(*result);
  }
}

json cdp_eval_on(WsStream& stream, std::string_view expression) {
  const json params{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}};
  const json result = cdp_call(stream, "Runtime.evaluate", params);
  // A result that is not an object gives null rather than an error.
  if (!result.is_object()) return nullptr;
  // An exceptionDetails without a text member is not raised; the code goes on to look for a value.
  if (auto details = result.find("exceptionDetails"); details != result.end()) {
    if (const std::string* text = string_member(*details, "text"))
      throw Error(fmt::format("Page script error: {}", *text));
  }
  auto value = result.find("result");
  if (value == result.end() || !value->is_object()) return nullptr;
  auto inner = value->find("value");
  // returnByValue in the request makes the page put the value inline under result.value.
  return inner == value->end() ? json(nullptr) : *inner;
}

json cdp_eval(const Endpoint& endpoint, std::string_view expression) {
  WsStream stream = open_cdp(endpoint);
  return cdp_eval_on(stream, expression);
}

// Reads two lines: the port and the browser's websocket path. Example:
// "+9222\r\n/devtools/browser/x\n" becomes (9222, "/devtools/browser/x"), with the plus sign and
// CR dropped. At most five digits are read, so the number cannot overflow before the 65535 check.
std::optional<std::pair<uint16_t, std::string>> parse_active_port(std::string_view text) {
  auto next_line = [&text]() {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string_view port_text = next_line();
  const std::string_view path = next_line();
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  // 18 is the length of the prefix alone, so a path that is just the prefix is accepted.
  if (path.size() < 18 || path.size() > 100 || !path.starts_with("/devtools/browser/")) return std::nullopt;
  return std::make_pair(static_cast<uint16_t>(port), std::string(path));
}

TcpLaunch launch_tcp(const fs::path& browser, const fs::path& profile, const std::string& reason) {
  const fs::path active_port = profile / "DevToolsActivePort";
  // Read before launch, so a file left by an earlier run is not taken for this browser's answer.
  const std::string previous = read_text(active_port);
  common::ProcessCommand command(
      browser.string(), {"--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
                         "--user-data-dir=" + profile.string(), "--no-first-run",
                         "--no-default-browser-check", "--new-window", std::string(cdp_pipe::kWhatsAppPage)});
  command.in = command.out = command.err = common::Stdio::null;
  TcpLaunch launched;
  launched.child = std::make_unique<common::GroupChild>(command);
  // The wait allows 8 seconds overall, checking every 100 ms.
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  while (Clock::now() < deadline) {
    const std::string current = read_text(active_port);
    if (!current.empty() && current != previous) {
      if (auto found = parse_active_port(current)) {
        try {
          verify_browser_guid(found->first, found->second);
          std::cerr << "WhatsApp uses TCP fallback on a single trusted user computer: " << reason
                    << std::endl;
          launched.endpoint = TcpEndpoint{reason, found->second, found->first};
          return launched;
        } catch (const Error&) {
          // A browser that is still starting may refuse; the next pass asks again.
        }
      }
    }
    // A browser that exits ends the wait early instead of running out the full 8 seconds.
    if (launched.child->exited()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // On failure, the browser's process group is stopped before throwing, so no unverified browser
  // keeps running.
  terminate_browser(*launched.child);
  throw Error(
      fmt::format("WhatsApp pipe failed ({}); browser fallback identity could not be verified", reason));
}

void terminate_browser(common::GroupChild& child) { child.terminate(); }

}  // namespace companion::whatsapp_web
