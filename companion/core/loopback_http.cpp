#include "companion/core/loopback_http.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error.h"
#include "common/http_status.h"
#include "common/text.h"

namespace companion::loopback_http {

std::string serialise(const Response& response) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, common::http_reason(response.status));
  for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body.size());
  out += response.body;
  return out;
}

Response text(int status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

void send(int fd, const Response& response, const std::function<bool()>& writable) {
  const std::string bytes = serialise(response);
  std::string_view rest = bytes;
  while (!rest.empty() && writable()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EAGAIN && errno != EINTR) {
      break;
    }
  }
  ::shutdown(fd, SHUT_WR);
}

// ---------------------------------------------------------------------------------------------
// Wake-ups

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw common::Error::system("eventfd", errno);
}

Wakeup::~Wakeup() { ::close(fd_); }

void Wakeup::notify() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

// ---------------------------------------------------------------------------------------------
// The server

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

/// More than any browser sends for one request to these pages.
constexpr size_t kMaxHeadBytes = 16384;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(int listener, std::chrono::milliseconds request_wait)
      : listener(listener), request_wait(request_wait) {}

  int listener = -1;
  const std::chrono::milliseconds request_wait;
  Wakeup stopping;  // graceful: stop accepting, drop connections still sending their request
  Wakeup aborting;  // everything ends now
  std::mutex mutex;
  std::condition_variable changed;  // a thread ended, or the server is destroyed
  bool destroyed = false;
  int running = 0;      // the accepting thread and every connection thread
  int connections = 0;  // connection threads
  // Connections still sending their request, oldest first, each with a wake-up of its own: when
  // every place is taken, the oldest of them makes room for a newcomer.
  struct Reading {
    uint64_t serial;
    std::shared_ptr<Wakeup> evict;
    bool evicted = false;
  };
  std::list<Reading> reading;
  uint64_t next_serial = 0;
  std::thread acceptor;

  ~Impl() {
    if (listener >= 0) ::close(listener);
  }

  /// Waits for `fd` to be ready; false once the server aborts (or, with `graceful`, shuts down),
  /// once `evict` turns readable, or at `deadline`.
  bool ready(int fd, short events, bool graceful, int evict = -1,
             std::optional<Clock::time_point> deadline = std::nullopt) const {
    pollfd fds[4] = {{fd, events, 0},
                     {aborting.fd(), POLLIN, 0},
                     {graceful ? stopping.fd() : -1, POLLIN, 0},
                     {evict, POLLIN, 0}};
    while (true) {
      int timeout = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
      }
      const int n = ::poll(fds, 4, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 && deadline && Clock::now() < *deadline) continue;
      if (n <= 0 || fds[1].revents != 0 || fds[2].revents != 0 || fds[3].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  /// Waits until fewer than kMaxConnections connections run, making room by dropping the oldest
  /// connection that is still sending its request. False when the server is destroyed first.
  bool make_room(std::unique_lock<std::mutex>& lock) {
    while (connections >= kMaxConnections && !destroyed) {
      for (Reading& r : reading) {
        if (r.evicted) continue;
        r.evicted = true;
        r.evict->notify();
        break;
      }
      // Connections whose request is being handled are not dropped; they end on their own.
      changed.wait(lock);
    }
    return !destroyed;
  }

  void accept_loop(std::shared_ptr<const Routes> routes) {
    while (ready(listener, POLLIN, true)) {
      {
        std::unique_lock lock(mutex);
        if (!make_room(lock)) break;
      }
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors (or memory) for now: the connection stays queued; look again soon
        // rather than spin on a listener that stays readable.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          pollfd wait[2] = {{aborting.fd(), POLLIN, 0}, {stopping.fd(), POLLIN, 0}};
          if (::poll(wait, 2, 100) != 0) break;
          continue;
        }
        break;
      }
      std::lock_guard lock(mutex);
      try {
        auto evict = std::make_shared<Wakeup>();
        const uint64_t serial = next_serial++;
        reading.push_back({serial, evict});
        try {
          // Detached: each connection keeps this state alive and reports its end through
          // `changed`, so that finished connections leave nothing behind.
          std::thread([self = shared_from_this(), fd, routes, serial, evict] {
            self->serve(fd, routes, serial, evict->fd());
          }).detach();
        } catch (...) {
          reading.pop_back();
          throw;
        }
        ++connections;
        ++running;
      } catch (const std::exception&) {
        ::close(fd);  // no thread to serve it: the client sees the connection closed
      }
    }
    ::close(listener);
    listener = -1;
    // Without this reference the routes, and whatever they hold, go once the last request ends.
    routes.reset();
    std::lock_guard lock(mutex);
    --running;
    changed.notify_all();
  }

  void done_reading(uint64_t serial) {
    std::lock_guard lock(mutex);
    reading.remove_if([&](const Reading& r) { return r.serial == serial; });
  }

  /// One request: read it, answer it, close. A connection that has not sent a whole request by
  /// the graceful stop, by its deadline or before it is dropped for a newcomer is closed without
  /// an answer.
  void serve(int fd, std::shared_ptr<const Routes> routes, uint64_t serial, int evict) {
    const Clock::time_point deadline = Clock::now() + request_wait;
    std::optional<Response> response;
    try {
      response = read_and_route(fd, *routes, serial, evict, deadline);
    } catch (const std::exception&) {
      response = Response{500, {}, ""};
    }
    done_reading(serial);
    if (response) {
      const Clock::time_point send_deadline = Clock::now() + request_wait;
      send(fd, *response, [&] { return ready(fd, POLLOUT, false, -1, send_deadline); });
    }
    ::close(fd);
    routes.reset();
    std::lock_guard lock(mutex);
    --connections;
    --running;
    changed.notify_all();
  }

  std::optional<Response> read_and_route(int fd, const Routes& routes, uint64_t serial, int evict,
                                         Clock::time_point deadline) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeadBytes);
    // The declared length is judged once the head has been screened.
    parser.body_limit(boost::none);
    std::string pending;
    boost::system::error_code failure;
    // Reads and parses until `done`; false when the connection ended, the server stops, the
    // deadline passed or the connection was dropped first.
    auto feed = [&](auto done) {
      char buffer[4096];
      while (true) {
        while (!pending.empty() && !done()) {
          boost::system::error_code ec;
          const size_t used = parser.put(boost::asio::buffer(pending), ec);
          pending.erase(0, used);
          if (ec == http::error::need_more) break;
          if (ec) {
            failure = ec;
            return true;
          }
        }
        if (done()) return true;
        if (!ready(fd, POLLIN, true, evict, deadline)) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        pending.append(buffer, static_cast<size_t>(n));
      }
    };
    if (!feed([&] { return parser.is_header_done(); })) return std::nullopt;
    if (failure) return text(400, "Bad request");

    const auto& head = parser.get();
    Request request;
    request.method.assign(head.method_string().data(), head.method_string().size());
    request.target.assign(head.target().data(), head.target().size());
    for (const auto& field : head) {
      request.headers.emplace_back(
          common::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size())),
          std::string(field.value().data(), field.value().size()));
    }
    if (std::optional<Response> early = routes.screen(request)) return early;
    const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    if (routes.max_body == 0 && has_body) return text(400, "Bad request");
    if (parser.content_length() && *parser.content_length() > routes.max_body)
      return text(413, "Request body too large");
    parser.body_limit(routes.max_body);  // a chunked body is counted as it arrives
    parser.eager(true);
    if (!feed([&] { return parser.is_done(); })) return std::nullopt;
    if (failure == http::error::body_limit) return text(413, "Request body too large");
    if (failure) return text(400, "Bad request");
    // A whole request: it is no longer one to drop for a newcomer.
    done_reading(serial);
    request.body = std::move(parser.get().body());
    return routes.handle(request);
  }
};

Server::Server(int listener_fd, std::shared_ptr<const Routes> routes, std::chrono::milliseconds request_wait)
    : impl_(std::make_shared<Impl>(listener_fd, request_wait)) {
  impl_->running = 1;
  impl_->acceptor = std::thread(
      [impl = impl_.get(), routes = std::move(routes)]() mutable { impl->accept_loop(std::move(routes)); });
}

Server::~Server() {
  impl_->aborting.notify();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->destroyed = true;
  }
  impl_->changed.notify_all();
  impl_->acceptor.join();
  // No thread is added once the acceptor has ended; the aborted ones end promptly.
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->running == 0; });
}

void Server::shutdown() { impl_->stopping.notify(); }

bool Server::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->running == 0; });
}

}  // namespace companion::loopback_http
