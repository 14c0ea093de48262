#pragma once
// A bounded HTTP/1.1 server for small local ports: one request per connection, read on one
// io_context thread with a deadline for the head and another for the body, answered by blocking
// handlers on a small pool of threads. How a request ends and what it means are the port's: the
// server only moves bytes, keeps the bounds and writes the reply the port made. Both programs'
// loopback ports run on it.

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace common::http_server {

/// Why no more bytes will come for the head: the client closed its side (or the connection
/// broke), or the head's deadline passed.
enum class Ending { none, closed, deadline };

/// Which threads answer a request. Requests that hold their thread for long (a render that waits
/// for its sound) go to the slow lane, so quick ones never wait behind them.
enum class Lane { quick, slow };

/// What the bytes that arrived so far amount to.
struct Framing {
  enum class Kind {
    more,      // keep reading
    complete,  // the head ends after `head_bytes`, and `body_bytes` of body follow it
    drop,      // close the connection without an answer
    answer,    // write `reply` at once and close: the rest of the request is not read
  };
  Kind kind = Kind::more;
  size_t head_bytes = 0;
  size_t body_bytes = 0;
  std::string reply = {};
  /// With `complete`: what the port made of the request while framing it, handed to its handler
  /// as Request::framed so that it need not parse the request again.
  std::any framed = {};
  /// With `complete`: the lane that answers the request.
  Lane lane = Lane::quick;
};

/// Finds where one connection's request ends as its bytes arrive. A port makes one for each
/// connection and the server keeps it until the request is framed, so a framer remembers how far
/// it has looked and only looks at what is new: the cost of a request stays in proportion to its
/// size however finely it is cut into reads. Used on the io thread only: it must not block.
class Framer {
 public:
  virtual ~Framer() = default;
  /// `received` is everything received so far, the bytes of the earlier calls first (with
  /// `ending` once nothing more will come); says where the request ends. After an ending, `more`
  /// counts as `drop`, as does a throw. A port that answers `more` until its body has arrived too
  /// holds the whole request to Limits::head_time.
  virtual Framing feed(std::string_view received, Ending ending) = 0;
};

/// A whole request as it arrived.
struct Request {
  std::string head;
  /// The declared body; empty when it was over the limit.
  std::string body;
  /// The declared body was longer than Limits::max_body, so it was not read.
  bool body_too_large = false;
  /// Framing::framed as the port's framer left it.
  std::any framed;
  /// True once the client has closed the connection or reset it, or the server is stopping:
  /// nobody will read a reply. A client that only closed its sending side still waits for its
  /// reply and is not gone. May be asked from the handler's thread while it works.
  std::function<bool()> client_gone;
};

/// What a port does with its connections.
struct Port {
  /// Makes the framer of a new connection, on the io thread. A throw closes the connection.
  std::function<std::unique_ptr<Framer>()> framer;
  /// Answers a whole request on a pool thread: the reply's bytes, an HTTP/1.1 response that
  /// begins "HTTP/1.1 ", or nothing to close the connection unanswered (as a handler that throws
  /// does). May block.
  std::function<std::string(const Request& request)> handle;
  /// The reply to a slow request that finds Limits::slow_waiting others already waiting for a
  /// slow thread: written at once instead of queueing it. Runs on the io thread.
  std::function<std::string()> busy = {};
};

struct Limits {
  /// Connections open at once. When every place is taken, the oldest connection still sending
  /// its request is closed to make room for a newcomer; while every one is being answered, new
  /// ones wait in the listen backlog.
  size_t max_connections = 256;
  /// From the accept to the end of the head, then from there to the end of the body.
  std::chrono::milliseconds head_time{5000};
  std::chrono::milliseconds body_time{5000};
  /// For writing the reply.
  std::chrono::milliseconds reply_time{10000};
  /// A head still unfinished past this many bytes is dropped.
  size_t max_head_bytes = 1 << 20;
  /// A longer declared body is not read (Request::body_too_large).
  size_t max_body = 1 << 20;
  /// Pool threads that run the handlers of the quick lane.
  size_t workers = 4;
  /// Threads of the slow lane; with none, slow requests share the workers and are not bounded.
  size_t slow_workers = 0;
  /// Slow requests that may wait for a slow thread; one more is answered with Port::busy.
  size_t slow_waiting = 0;
};

/// Serves a listening socket until destroyed: one io thread accepts and reads, `workers` pool
/// threads run the quick lane's handlers and `slow_workers` the slow lane's. Destruction closes the listener
/// and every connection, lets running handlers end (Request::client_gone turns true for them) and joins every
/// thread. The methods may be called from any thread, but none may still run when destruction begins:
/// destruction does not wake a waiter.
class Server {
 public:
  /// Takes over `listener_fd`, a bound and listening TCP socket.
  Server(int listener_fd, Port port, Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Stops taking connections, without waiting: the listener is closed, connections still
  /// sending their request are closed unanswered, and requests being answered finish and have
  /// their replies written.
  void shutdown();

  /// Blocks until the listener fails for good (it is shut down or closed under the server) and
  /// the last connection has ended. A healthy server never returns from here.
  void wait();
  /// wait() for at most `limit`; false when it passed first.
  bool wait(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace common::http_server
