// The key form's loopback HTTP server: one accepting thread and one thread per connection, each
// connection one request. The only module of the payments that sees Beast.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http_status.h"
#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "companion/core/browser_login.h"
#include "companion/core/loopback_http.h"
#include "companion/payments/payments_setup.h"

namespace companion::payments_setup {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

/// More than any browser sends for this one request.
constexpr size_t kMaxHeadBytes = 16384;
constexpr size_t kMaxBodyBytes = 4096;

/// application/json, or any application/...+json, parameters aside.
bool json_content_type(std::string_view value) {
  const std::string type = common::ascii_lower(value.substr(0, value.find(';')));
  const std::string_view essence = [&] {
    std::string_view t = type;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  }();
  return essence == "application/json" || (essence.starts_with("application/") && essence.ends_with("+json"));
}

/// One path segment after the root: "/x", not "/", "/x/" or "/x/y".
bool one_segment(std::string_view path) {
  return path.size() > 1 && path.front() == '/' && path.find('/', 1) == std::string_view::npos;
}

Response plain(int status, std::string body) {
  return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

}  // namespace

struct ServerHandle::State {
  int listener = -1;
  std::shared_ptr<Form> form;
  Timing timing;
  std::function<void()> on_end;
  browser_login::detail::Wakeup stopping;  // no new connections; idle ones close
  std::mutex mutex;
  std::condition_variable changed;
  int connections = 0;
  bool ended = false;

  ~State() {
    if (listener >= 0) ::close(listener);
  }

  /// Waits for `fd` until `deadline`; false on time-out or, with `graceful`, once stopping.
  bool ready(int fd, short events, bool graceful, Clock::time_point deadline) const {
    pollfd fds[2] = {{fd, events, 0}, {graceful ? stopping.fd() : -1, POLLIN, 0}};
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  void run(std::shared_ptr<State> self) {
    const Clock::time_point end = Clock::now() + timing.lifetime;
    // The form's end is looked for at once and then on every check tick, not per connection.
    Clock::time_point check_at = Clock::now();
    while (true) {
      if (Clock::now() >= check_at) {
        if (form->done.load() || Clock::now() >= end) break;
        check_at += timing.check;
        continue;
      }
      if (!ready(listener, POLLIN, true, check_at)) {
        if (stopping_now()) break;
        continue;
      }
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;  // EAGAIN, EINTR, ECONNABORTED, or out of descriptors for now
      std::lock_guard lock(mutex);
      try {
        std::thread([self, fd] { self->serve(fd); }).detach();
        ++connections;
      } catch (const std::system_error&) {
        ::close(fd);
      }
    }
    ::close(listener);
    listener = -1;
    stopping.notify();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return connections == 0; });
    lock.unlock();
    if (on_end) on_end();
    lock.lock();
    ended = true;
    changed.notify_all();
  }

  bool stopping_now() const {
    pollfd fd{stopping.fd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
  }

  void serve(int fd) {
    std::optional<Response> response;
    try {
      response = read_and_route(fd);
    } catch (const std::exception&) {
      response = Response{500, {}, ""};
    }
    if (response) {
      const Clock::time_point deadline = Clock::now() + timing.request;
      loopback_http::send(fd, *response, [&] { return ready(fd, POLLOUT, false, deadline); });
    }
    ::close(fd);
    std::lock_guard lock(mutex);
    --connections;
    changed.notify_all();
  }

  /// Reads one request and answers it; none when the connection ended, or the server stopped,
  /// before the request's head was complete.
  std::optional<Response> read_and_route(int fd) {
    const Clock::time_point deadline = Clock::now() + timing.request;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeadBytes);
    // The declared length is judged below, once the route and the content type are known.
    parser.body_limit(boost::none);
    std::string pending;
    boost::system::error_code failure;
    // Reads and parses until `done`; false when the connection ends or time runs out first.
    // Until the head is complete a stopping server also ends the wait.
    auto feed = [&](auto done, bool graceful) {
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
        if (!ready(fd, POLLIN, graceful, deadline)) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        pending.append(buffer, static_cast<size_t>(n));
      }
    };
    if (!feed([&] { return parser.is_header_done(); }, true)) return std::nullopt;
    if (failure) return plain(400, "Bad request");

    const auto& request = parser.get();
    const std::string_view target(request.target().data(), request.target().size());
    if (!one_segment(target.substr(0, target.find('?')))) return Response{404, {}, ""};
    const bool post = request.method() == http::verb::post;
    if (!post && request.method() != http::verb::get) return Response{405, {{"allow", "GET,POST"}}, ""};
    if (post) {
      const auto type = request.find(http::field::content_type);
      if (type == request.end() ||
          !json_content_type(std::string_view(type->value().data(), type->value().size())))
        return plain(415, "Expected request with `Content-Type: application/json`");
    }
    if (parser.content_length() && *parser.content_length() > kMaxBodyBytes)
      return plain(413, "Request body too large");
    parser.body_limit(kMaxBodyBytes);  // a chunked body is counted as it arrives
    parser.eager(true);
    if (!feed([&] { return parser.is_done(); }, false)) return std::nullopt;
    if (failure == http::error::body_limit) return plain(413, "Request body too large");
    if (failure) return plain(400, "Bad request");

    Headers headers;
    for (const auto& field : request) {
      headers.emplace_back(
          common::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size())),
          std::string(field.value().data(), field.value().size()));
    }
    if (!post) return show(*form, headers, target);
    nlohmann::json body;
    try {
      body = common::parse_json(request.body());
    } catch (const common::Error&) {
      return plain(400, "Failed to parse the request body as JSON");
    }
    return save(*form, headers, target, body);
  }
};

bool ServerHandle::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->ended; });
}

void ServerHandle::stop() const { state_->stopping.notify(); }

ServerHandle form_server(int listener_fd, std::shared_ptr<Form> form, const Timing& timing,
                         std::function<void()> on_end) {
  auto state = std::make_shared<ServerHandle::State>();
  state->listener = listener_fd;
  state->form = std::move(form);
  state->timing = timing;
  state->on_end = std::move(on_end);
  std::thread([state] { state->run(state); }).detach();
  return ServerHandle(state);
}

}  // namespace companion::payments_setup
