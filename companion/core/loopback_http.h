#pragma once
// The companion's small loopback HTTP servers (the sign-in callback, the Stripe key form): one
// request per connection, answered and closed, with the same bounds for both, on the server core
// the voice program's ports use too (common/http_server.h).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::http_server {
class Framer;
class Server;
}  // namespace common::http_server

namespace companion::loopback_http {

/// Header names lower-cased, values as received, in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// One answer: status, headers (names as they are sent) and body.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

/// An answer with a plain UTF-8 text body.
Response text(int status, std::string body);

/// The status line, the headers, Content-Length and "Connection: close", then the body.
std::string serialise(const Response& response);

/// A descriptor that turns readable for good once notify() is called.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  int fd() const { return fd_; }
  void notify();

 private:
  int fd_;
};

/// A request as it arrived: method and target as sent, header names lower-cased.
struct Request {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

/// What a server does with its requests.
struct Routes {
  /// Looks at a request whose head has arrived (its body is still empty): an answer ends the
  /// request there; none reads the body and hands the whole request to `handle`. Runs once per
  /// request, on the server's io thread: it must not block.
  std::function<std::optional<Response>(const Request& head)> screen;
  /// Answers a whole request on one of the server's pool threads, several at once. May block.
  std::function<Response(const Request& request)> handle;
  /// The largest body read; a longer one is answered 413. With 0, a request that carries a body
  /// at all is answered 400.
  size_t max_body = 0;
};

/// The framer a Server gives each connection for `routes`: it parses the request as its bytes
/// arrive and answers refusals (400, 413, 431, or `screen`'s answer) before the body is read.
std::unique_ptr<common::http_server::Framer> request_framer(std::shared_ptr<const Routes> routes);

/// Connections a server serves at once.
inline constexpr int kMaxConnections = 32;

/// A loopback HTTP server on common::http_server::Server: one io thread reads every connection
/// and runs `screen`, a small pool runs `handle` and hands the reply back to be written. At most
/// kMaxConnections connections are open; a connection must send its whole request within
/// `request_wait`, or it is closed without an answer, and its reply gets as long again to be
/// taken. When every place is taken, the oldest connection still sending its request is closed to
/// make room for a newcomer. Malformed requests get 400, a head over 16 KiB 431, a handler that
/// throws 500. Destroying the
/// server aborts: the listener and every connection not being answered are closed at once, and the
/// destructor waits for the running handlers to end (their replies are not written).
class Server {
 public:
  /// Serves on the bound, listening socket `listener_fd`, which it takes over.
  Server(int listener_fd, std::shared_ptr<const Routes> routes,
         std::chrono::milliseconds request_wait = std::chrono::seconds(10));
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Stops accepting (the listener is closed) and closes connections that have not sent a whole
  /// request; requests in progress carry on and their replies are written.
  void shutdown();
  /// Waits until every connection has ended after shutdown(); false when `limit` passed first.
  bool wait(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<common::http_server::Server> core_;
};

}  // namespace companion::loopback_http
