#pragma once
// The companion's small loopback HTTP servers (the sign-in callback, the Stripe key form): one
// request per connection, answered and closed, with the same bounds for both.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// Sends the answer on the non-blocking socket `fd`, waiting with `writable` (false: give up)
/// whenever the socket is full, then shuts down its sending side. Errors end the send quietly:
/// the peer has gone.
void send(int fd, const Response& response, const std::function<bool()>& writable);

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

/// What a server does with its requests. Called on the connections' threads, several at once.
struct Routes {
  /// Looks at a request whose head has arrived (its body is still empty): an answer ends the
  /// request there; none reads the body and hands the whole request to `handle`.
  std::function<std::optional<Response>(const Request& head)> screen;
  std::function<Response(const Request& request)> handle;
  /// The largest body read; a longer one is answered 413. With 0, a request that carries a body
  /// at all is answered 400.
  size_t max_body = 0;
};

/// Connections a server serves at once.
inline constexpr int kMaxConnections = 32;

/// A loopback HTTP server on threads of its own: one accepting, one per connection (at most
/// kMaxConnections; a connection's thread ends with it and leaves nothing to join). A connection
/// must send its whole request within `request_wait`, or it is closed without an answer; when
/// every place is taken, the oldest connection still sending its request is closed to make room
/// for a newcomer. Malformed requests get 400, a handler that throws 500. `routes` is held only
/// by the accepting thread and the requests in progress: it goes once the server has stopped
/// accepting and the last request has ended. Destroying the server aborts: every connection is
/// closed at once and the destructor waits for their threads to end.
class Server {
 public:
  /// Serves on the bound, listening, non-blocking socket `listener_fd`, which it takes over.
  Server(int listener_fd, std::shared_ptr<const Routes> routes,
         std::chrono::milliseconds request_wait = std::chrono::seconds(10));
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Stops accepting (the listener is closed) and closes connections that have not sent a whole
  /// request; requests in progress carry on.
  void shutdown();
  /// Waits until every connection has ended after shutdown(); false when `limit` passed first.
  bool wait(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace companion::loopback_http
