#include "common/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

namespace common::http_server {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

/// Every reply starts so (Port::handle).
constexpr std::string_view kReplyStart = "HTTP/1.1 ";

/// Whether anybody will read the reply of a connection whose handler works. A client that has
/// ended its side may still wait for the reply (it closed only its sending side) or may have
/// closed the connection altogether, and the two look the same until something is sent to it: a
/// closed connection answers data with a reset. So once the client's side has ended, the start
/// of the reply, the same for every reply, is sent ahead, and the reply is written without it.
class ReplyWatch {
 public:
  ReplyWatch(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  /// From the handler's thread, while it works (the socket stays open until it has ended).
  bool gone() {
    if (stopping_.load()) return true;
    std::lock_guard lock(mutex_);
    short events = poll_now();
    if ((events & POLLRDHUP) != 0 && (events & (POLLHUP | POLLERR)) == 0 && sent_ < kReplyStart.size()) {
      const std::string_view rest = kReplyStart.substr(sent_);
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
      if (n > 0) sent_ += static_cast<size_t>(n);
      events = poll_now();  // over loopback the reset is back already
    }
    return (events & (POLLHUP | POLLERR)) != 0;
  }

  /// How much of kReplyStart went ahead; read once the handler has ended.
  size_t sent_ahead() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  short poll_now() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
  }

  const int fd_;
  const std::atomic<bool>& stopping_;
  std::mutex mutex_;
  size_t sent_ = 0;
};

/// Accept failures that mean the listener itself is gone.
bool listener_gone(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument || ec == asio::error::not_socket;
}

}  // namespace

// Everything below but `stopping`, the pool and the wait state is touched on the io thread only.
struct Server::Impl {
  Impl(int listener_fd, Port port, Limits limits)
      : port(std::move(port)), limits(limits), pool(limits.workers == 0 ? 1 : limits.workers) {
    if (limits.slow_workers > 0) slow_pool = std::make_unique<asio::thread_pool>(limits.slow_workers);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&bound), &size);
    acceptor.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener_fd);
  }

  struct Session;

  void accept();
  void stop_accepting();
  bool evict_oldest_reader();
  void ended(Session* session);
  void close_all();
  void check_finished();

  const Port port;
  const Limits limits;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};  // after running out of descriptors
  asio::thread_pool pool;
  std::unique_ptr<asio::thread_pool> slow_pool;  // only with Limits::slow_workers
  size_t slow_in_flight = 0;                     // slow requests running or waiting for a thread
  std::atomic<bool> stopping{false};
  std::list<Session*> sessions;  // open connections, oldest first
  bool accept_paused = false;
  bool listening = true;  // until the listener fails or shutdown()

  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;

  std::thread thread;
};

/// One connection: its bytes, its stage and its deadline. Owned by the operations in flight on it.
struct Server::Impl::Session : std::enable_shared_from_this<Session> {
  enum class Stage { head, body, handling, replying };

  Session(Server::Impl& server, tcp::socket socket)
      : server(server), socket(std::move(socket)), timer(server.io) {}

  void start() {
    try {
      framer = server.port.framer();
    } catch (const std::exception&) {
      return close();
    }
    if (!framer) return close();
    arm(server.limits.head_time);
    read();
  }

  /// Cancels the connection's operation once `limit` has passed.
  void arm(std::chrono::milliseconds limit) {
    const uint64_t armed = ++generation;
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this(), armed](error_code ec) {
      if (ec || armed != self->generation || !self->open) return;
      self->timed_out = true;
      error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  void read() {
    socket.async_read_some(asio::buffer(chunk),
                           [self = shared_from_this()](error_code ec, size_t n) { self->on_read(ec, n); });
  }

  void on_read(error_code ec, size_t n) {
    if (!open) return;  // dropped for a newcomer, or the server stops
    received.append(chunk.data(), n);
    Ending ending = Ending::none;
    if (timed_out)
      ending = Ending::deadline;
    else if (ec)
      ending = Ending::closed;
    if (stage == Stage::head) return on_head(ending);
    if (received.size() >= framing.head_bytes + framing.body_bytes) return dispatch();
    if (ending != Ending::none) return close();
    read();
  }

  void on_head(Ending ending) {
    try {
      framing = framer->feed(received, ending);
    } catch (const std::exception&) {
      framing = Framing{Framing::Kind::drop};  // a head the port cannot make sense of
    }
    if (framing.kind == Framing::Kind::answer) return answer(std::move(framing.reply));
    if (framing.kind == Framing::Kind::complete) {
      if (framing.body_bytes > server.limits.max_body) {
        body_too_large = true;
        framing.body_bytes = 0;
      }
      if (received.size() >= framing.head_bytes + framing.body_bytes) return dispatch();
      if (ending != Ending::none) return close();
      stage = Stage::body;
      arm(server.limits.body_time);
      return read();
    }
    if (framing.kind == Framing::Kind::drop || ending != Ending::none ||
        received.size() > server.limits.max_head_bytes)
      return close();
    read();
  }

  void dispatch() {
    const bool slow = framing.lane == Lane::slow && server.slow_pool;
    if (slow && server.slow_in_flight >= server.limits.slow_workers + server.limits.slow_waiting) {
      std::string refusal;
      try {
        if (server.port.busy) refusal = server.port.busy();
      } catch (const std::exception&) {
        refusal.clear();  // closed unanswered, as a failed handler's request is
      }
      return answer(std::move(refusal));
    }
    if (slow) {
      ++server.slow_in_flight;
      holds_slow_place = true;
    }
    stage = Stage::handling;
    ++generation;  // no deadline while the handler works
    timer.cancel();
    Request request;
    request.head = received.substr(0, framing.head_bytes);
    request.body = received.substr(framing.head_bytes, framing.body_bytes);
    request.body_too_large = body_too_large;
    request.framed = std::move(framing.framed);
    received = std::string();
    framer.reset();
    // The socket stays open while the handler runs: only the io thread closes it, after this.
    watch = std::make_shared<ReplyWatch>(socket.native_handle(), server.stopping);
    request.client_gone = [watch = watch] { return watch->gone(); };
    asio::thread_pool& lane = slow ? *server.slow_pool : server.pool;
    asio::post(lane, [self = shared_from_this(), request = std::move(request)]() mutable {
      std::string reply;
      try {
        reply = self->server.port.handle(request);
      } catch (const std::exception&) {
        reply.clear();  // a handler that fails closes the connection unanswered
      }
      request = Request();
      // Handed over whole, so the session is never released on this thread.
      auto& io = self->server.io;
      asio::post(io, [self = std::move(self), reply = std::move(reply)]() mutable {
        self->answer(std::move(reply));
      });
    });
  }

  void answer(std::string bytes) {
    if (holds_slow_place) {
      holds_slow_place = false;
      --server.slow_in_flight;
    }
    if (!open) return;
    if (bytes.empty() || server.stopping.load()) return close();
    if (const size_t ahead = watch ? watch->sent_ahead() : 0; ahead > 0) {
      if (!bytes.starts_with(kReplyStart.substr(0, ahead))) return close();  // not a reply after all
      bytes.erase(0, ahead);
    }
    reply = std::move(bytes);
    stage = Stage::replying;
    arm(server.limits.reply_time);
    asio::async_write(socket, asio::buffer(reply),
                      [self = shared_from_this()](error_code, size_t) { self->close(); });
  }

  /// Ends the connection (after its reply, if any) and gives its place back.
  void close() {
    if (!open) return;
    open = false;
    ++generation;
    timer.cancel();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    server.ended(this);
  }

  bool reading() const { return stage == Stage::head || stage == Stage::body; }

  Server::Impl& server;
  tcp::socket socket;
  asio::steady_timer timer;
  uint64_t generation = 0;
  bool timed_out = false;
  bool open = true;
  Stage stage = Stage::head;
  std::array<char, 8192> chunk{};
  std::string received;
  std::unique_ptr<Framer> framer;  // until the request is framed
  Framing framing;
  std::shared_ptr<ReplyWatch> watch;  // while the handler works and after
  bool body_too_large = false;
  bool holds_slow_place = false;  // counted in Impl::slow_in_flight until its handler ends
  std::string reply;
  std::list<Session*>::iterator place;
};

void Server::Impl::accept() {
  if (stopping.load() || !listening) return;
  const auto reading = [](const Session* s) { return s->reading(); };
  if (sessions.size() >= limits.max_connections && std::none_of(sessions.begin(), sessions.end(), reading)) {
    accept_paused = true;  // every place is being answered: the next one to end resumes
    return;
  }
  accept_paused = false;
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping.load() || !listening) return;  // a client accepted as shutdown() came is closed
    if (!ec) {
      // Room is made only for a client that has arrived, never ahead of one.
      if (sessions.size() >= limits.max_connections) evict_oldest_reader();
      auto session = std::make_shared<Session>(*this, std::move(socket));
      session->place = sessions.insert(sessions.end(), session.get());
      session->start();
      return accept();
    }
    if (listener_gone(ec)) {
      listening = false;
      return check_finished();
    }
    // Out of descriptors or memory for now: the connection stays queued; look again soon rather
    // than spin on a listener that stays readable.
    retry.expires_after(std::chrono::milliseconds(100));
    retry.async_wait([this](error_code e) {
      if (!e) accept();
    });
  });
}

void Server::Impl::stop_accepting() {
  listening = false;
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  for (auto it = sessions.begin(); it != sessions.end();) {
    Session* s = *it++;
    if (s->reading()) s->close();
  }
  check_finished();
}

bool Server::Impl::evict_oldest_reader() {
  for (Session* s : sessions) {
    if (s->reading()) {
      s->close();
      return true;
    }
  }
  return false;
}

void Server::Impl::ended(Session* session) {
  sessions.erase(session->place);
  if (accept_paused) accept();
  check_finished();
}

void Server::Impl::check_finished() {
  if (listening || !sessions.empty()) return;
  std::lock_guard lock(mutex);
  finished = true;
  finished_changed.notify_all();
}

void Server::Impl::close_all() {
  error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  // A connection whose handler runs is left open until the handler ends: the handler may still
  // be looking at it. The pool's end releases it.
  for (auto it = sessions.begin(); it != sessions.end();) {
    Session* s = *it++;
    if (s->stage != Session::Stage::handling) s->close();
  }
}

Server::Server(int listener_fd, Port port, Limits limits)
    : impl_(std::make_unique<Impl>(listener_fd, std::move(port), limits)) {
  asio::post(impl_->io, [impl = impl_.get()] { impl->accept(); });
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Server::~Server() {
  impl_->stopping.store(true);
  std::promise<void> closed;
  asio::post(impl_->io, [&] {
    impl_->close_all();
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->io.stop();
  impl_->thread.join();
  // Running handlers end (they see client_gone); queued ones are dropped with their sessions.
  impl_->pool.stop();
  if (impl_->slow_pool) impl_->slow_pool->stop();
  impl_->pool.join();
  if (impl_->slow_pool) impl_->slow_pool->join();
  impl_->sessions.clear();
}

void Server::shutdown() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->stop_accepting(); });
}

void Server::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->finished_changed.wait(lock, [&] { return impl_->finished; });
}

bool Server::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->finished_changed.wait_for(lock, limit, [&] { return impl_->finished; });
}

}  // namespace common::http_server
