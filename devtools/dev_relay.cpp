// quarn-dev-relay: a loopback server that plays the product's server for one paired computer.
//
//   quarn-dev-relay [--port N] [--port-file PATH] [--token TOKEN] [--device-id ID]
//
// It serves GET /api/device/me and the relay WebSocket at /api/device/relay, records every text
// frame the companion sends, and is driven over HTTP on the same port:
//
//   POST /control/rpc        {"method","path","body"} -> sends an rpc frame, waits for its reply
//   POST /control/send       raw text frame to send as it is
//   POST /control/ping       a ping; POST /control/drop closes TCP without a close frame
//   POST /control/close?code=N   a close frame with that code
//   POST /control/me?status=N    what api/device/me answers from now on
//   POST /control/reject?status=N  refuse later WebSocket upgrades with that status (0: accept)
//   GET  /control/state      {"connections","pings","authorization","path","received":[...]}

#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/url.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using nlohmann::json;

namespace {

using boost::system::error_code;
// Failures are returned through ec instead of thrown, so each caller checks ec after every
// co_await.
auto no_throw(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// One process-wide record shared by every session; everything runs on the single io_context
// thread, so the fields are used without locks.
struct State {
  std::string token;  // expected bearer token; empty accepts any
  std::string device_id = "00000000-0000-4000-8000-000000000000";
  int me_status = 200;
  // A non-zero value makes each later upgrade fail with this status, and it is checked before the
  // token.
  int reject_status = 0;
  // Counts accepted relay upgrades and is never decremented.
  int connections = 0;
  int pings = 0;
  // The Authorization header and the target of the latest accepted upgrade.
  std::string authorization;
  std::string path;
  // Every text frame from every connection, in arrival order and never cleared; wait_for_reply
  // scans all of it.
  std::vector<std::string> received;
  // Points at the stream that lives in relay_session's coroutine frame and is reset when that
  // session ends.
  websocket::stream<beast::tcp_stream>* ws = nullptr;  // the live relay connection, if any
  std::deque<std::string> outbox;
  // Guards flush_outbox so that only one async_write runs on the stream at a time.
  bool writing = false;
  // Gives rpc ids "dev-1", "dev-2" and so on; it advances even when the frame cannot be sent.
  int next_id = 1;
};

State state;

// Returns the first value named `name`, or "" when it is absent or the target does not parse.
// Callers pass that to atoi, so a missing status gives 0. For example, "/control/reject" with no
// query turns rejection off.
std::string query_value(const std::string& target, const std::string& name) {
  try {
    auto url = common::Url::parse("http://relay.invalid" + target);
    if (url.query)
      for (auto& [k, v] : common::form_decode(*url.query))
        if (k == name) return v;
  } catch (const std::exception&) {
    // A target that does not parse has no query parameter.
  }
  return {};
}

// A call made while another flush is running returns at once, and the running loop sends the new
// item because it drains until the queue is empty. After a write error it stops and leaves the
// rest queued for a later flush.
awaitable<void> flush_outbox() {
  if (state.writing) co_return;
  state.writing = true;
  while (state.ws != nullptr && !state.outbox.empty()) {
    std::string text = std::move(state.outbox.front());
    state.outbox.pop_front();
    state.ws->text(true);
    error_code ec;
    co_await state.ws->async_write(asio::buffer(text), no_throw(ec));
    if (ec) break;
  }
  state.writing = false;
}

awaitable<void> relay_session(websocket::stream<beast::tcp_stream> ws) {
  // The callback fires for every control frame, but only pings from the companion are counted.
  ws.control_callback([](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++state.pings;
  });
  // Zero removes Beast's message size limit, so frames of any size are read.
  ws.read_message_max(0);
  state.ws = &ws;
  ++state.connections;
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    co_await ws.async_read(buffer, no_throw(ec));
    if (ec) break;
    // Binary messages are read but not recorded.
    if (ws.got_text()) state.received.push_back(beast::buffers_to_string(buffer.data()));
    // Empties the buffer so each message is read into a clean buffer.
    buffer.consume(buffer.size());
  }
  // A newer connection may already have replaced the pointer, so it is cleared only if it still
  // points here.
  if (state.ws == &ws) state.ws = nullptr;
}

http::response<http::string_body> reply(int status, std::string body, const char* type = "application/json") {
  // 11 is HTTP/1.1, and prepare_payload sets Content-Length from the body.
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

/// Waits until the companion answers the rpc frame with this id, or 30 s pass.
awaitable<std::optional<std::string>> wait_for_reply(const std::string& id) {
  // The loop runs 3000 passes of 10 ms each, which makes the 30 s limit. Each pass scans every
  // frame received so far, so a reply that arrived before the wait began is also found.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 3000; ++i) {
    for (const auto& frame : state.received) {
      try {
        json f = common::parse_json(frame);
        if (f.value("type", "") == "response" && f.value("id", "") == id) co_return frame;
      } catch (const std::exception&) {
        // Frames that are not JSON are not the awaited response.
      }
    }
    timer.expires_after(std::chrono::milliseconds(10));
    error_code ec;
    co_await timer.async_wait(no_throw(ec));
  }
  co_return std::nullopt;
}

awaitable<http::response<http::string_body>> control(const http::request<http::string_body>& req) {
  const std::string target(req.target());
  // Strips the query so the route is chosen by path alone.
  const std::string path = target.substr(0, target.find('?'));
  // Returns false when there is no live relay connection. Otherwise it queues the text and
  // flushes, and it returns true even if the write then fails.
  auto send = [&](std::string text) -> awaitable<bool> {
    if (state.ws == nullptr) co_return false;
    state.outbox.push_back(std::move(text));
    co_await flush_outbox();
    co_return true;
  };
  if (path == "/control/state") {
    json s{{"connections", state.connections},     {"pings", state.pings},
           {"authorization", state.authorization}, {"path", state.path},
           {"received", state.received},           {"connected", state.ws != nullptr}};
    co_return reply(200, common::json_text(s));
  }
  if (path == "/control/me") {
    state.me_status = std::atoi(query_value(target, "status").c_str());
    co_return reply(200, "{}");
  }
  if (path == "/control/reject") {
    state.reject_status = std::atoi(query_value(target, "status").c_str());
    co_return reply(200, "{}");
  }
  if (path == "/control/send") {
    std::string text = req.body();
    bool sent = co_await send(std::move(text));
    co_return sent ? reply(200, "{}") : reply(409, R"({"error":"not connected"})");
  }
  if (path == "/control/ping" || path == "/control/close" || path == "/control/drop") {
    if (state.ws == nullptr) co_return reply(409, R"({"error":"not connected"})");
    if (path == "/control/ping") {
      error_code ec;
      websocket::ping_data empty;
      co_await state.ws->async_ping(empty, no_throw(ec));
    } else if (path == "/control/close") {
      // A missing code parameter gives a close code of 0.
      auto code = static_cast<uint16_t>(std::atoi(query_value(target, "code").c_str()));
      error_code ec;
      websocket::close_reason reason(code);
      co_await state.ws->async_close(reason, no_throw(ec));
    } else {
      // Closing the raw socket sends no close frame. The pending read in relay_session then fails,
      // and that session clears state.ws.
      beast::error_code ignored;
      beast::get_lowest_layer(*state.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*state.ws).socket().close(ignored);
    }
    co_return reply(200, "{}");
  }
  if (path == "/control/rpc") {
    json request;
    try {
      // Bounded depth: the frame built from it is copied and written recursively.
      request = common::parse_json(req.body());
    } catch (const common::Error& e) {
      co_return reply(400, common::json_text(json{{"error", "body must be JSON: " + e.message()}}));
    }
    if (!request.is_object()) co_return reply(400, R"({"error":"body must be a JSON object"})");
    std::string id = "dev-" + std::to_string(state.next_id++);
    json frame{{"id", id},
               {"type", "rpc"},
               {"method", request.value("method", "GET")},
               {"path", request.value("path", "/")}};
    if (request.contains("body")) frame["body"] = request["body"];
    std::string text = common::json_text(frame);
    if (!co_await send(std::move(text))) co_return reply(409, R"({"error":"not connected"})");
    auto answer = co_await wait_for_reply(id);
    // The reply body is the companion's response frame exactly as it was received.
    co_return answer ? reply(200, *answer) : reply(504, R"({"error":"no reply"})");
  }
  co_return reply(404, R"({"error":"unknown control path"})");
}

awaitable<void> http_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  // A fresh parser is made for each request because a parser reads only one message. The buffer is
  // kept across requests so that bytes already read for the next request are not lost.
  for (;;) {
    // Frames sent through the control API may be larger than the relay's own limit.
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    error_code ec;
    co_await http::async_read(stream, buffer, parser, no_throw(ec));
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    const std::string target(req.target());
    if (websocket::is_upgrade(req)) {
      // Refusal applies when rejection is on, or when a token is set and the header differs from
      // "Bearer " plus the token. An empty token accepts any header.
      if (state.reject_status != 0 ||
          (!state.token.empty() && req[http::field::authorization] != "Bearer " + state.token)) {
        auto res = reply(state.reject_status != 0 ? state.reject_status : 401, R"({"error":"refused"})");
        co_await http::async_write(stream, res, no_throw(ec));
        co_return;
      }
      // These are recorded before the handshake, so a failed accept still updates them.
      state.authorization = std::string(req[http::field::authorization]);
      state.path = target;
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      co_await ws.async_accept(req, no_throw(ec));
      if (ec) co_return;
      // The relay connection is served by this same coroutine until it closes; the HTTP loop does
      // not resume afterwards.
      co_await relay_session(std::move(ws));
      co_return;
    }
    http::response<http::string_body> res;
    // rfind at position 0 tests only whether the target starts with the prefix.
    if (target.rfind("/control/", 0) == 0) {
      res = co_await control(req);
    } else if (target == "/api/device/me") {
      res = state.me_status == 200
                ? reply(200, common::json_text(json{{"device_id", state.device_id}, {"active", true}}))
                : reply(state.me_status, R"({"error":"revoked"})");
    } else {
      res = reply(404, R"({"error":"not found"})");
    }
    res.keep_alive(req.keep_alive());
    co_await http::async_write(stream, res, no_throw(ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

// A failed accept is skipped and the loop keeps going. Each connection runs as its own detached
// coroutine on the same executor.
awaitable<void> listen(tcp::acceptor acceptor) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(no_throw(ec));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), http_session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a peer that has gone away then returns an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  unsigned short port = 0;
  std::string port_file;
  // Options are read in pairs. Unknown names are ignored, and so is a final option without a
  // value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--port")
      port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (option == "--port-file")
      port_file = argv[i + 1];
    else if (option == "--token")
      state.token = argv[i + 1];
    else if (option == "--device-id")
      state.device_id = argv[i + 1];
  }
  // The server listens on loopback only. Port 0 lets the system choose, and the bound port is read
  // back afterwards.
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  port = acceptor.local_endpoint().port();
  if (!port_file.empty()) {
    // The port is written to a temporary file and then renamed, so anyone polling port_file never
    // sees a half-written number.
    std::ofstream(port_file + ".tmp") << port;
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  }
  std::cout << "quarn-dev-relay listening on http://127.0.0.1:" << port << "/" << std::endl;
  asio::co_spawn(io, listen(std::move(acceptor)), asio::detached);
  io.run();
}
