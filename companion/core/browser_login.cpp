#include "companion/core/browser_login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <list>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/http_status.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "common/url.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "companion/core/loopback_http.h"
#include "companion/core/pairing.h"
#include "companion/core/platform.h"

namespace companion::browser_login {

namespace http = boost::beast::http;
using common::Error;

// ---------------------------------------------------------------------------------------------
// Values of a sign-in

std::string random() {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    for (char c : common::uuid_v4())
      if (c != '-') out += c;
  }
  return out;
}

std::string challenge(std::string_view verifier) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const common::Sha256Digest digest = common::sha256(verifier);
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (uint8_t byte : digest) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3f];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
  return out;
}

// ---------------------------------------------------------------------------------------------
// Channels and the shared flow

namespace detail {

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw Error::system("eventfd", errno);
}

Wakeup::~Wakeup() { ::close(fd_); }

void Wakeup::notify() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

}  // namespace detail

std::optional<Sender<Attempt>> Flow::take_attempt() {
  std::lock_guard lock(mutex_);
  std::optional<Sender<Attempt>> out = std::move(attempt_);
  attempt_.reset();
  return out;
}

// ---------------------------------------------------------------------------------------------
// The callback handler

namespace {

Response text_response(int status, std::string body) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

/// Header text as received, or empty when it holds anything but visible ASCII and tabs.
std::string plain_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return std::string(value);
}

}  // namespace

Response callback(Flow& flow, const Headers& headers, const std::map<std::string, std::string>& query) {
  const auto refused = [] {
    return text_response(400, "This connection request does not belong to this computer.");
  };
  std::string host;
  for (const auto& [name, value] : headers) {
    if (name == "host") {
      host = plain_text(value);
      break;
    }
  }
  if (host != flow.host || query.size() != 2) return refused();
  auto state = query.find("state");
  if (state == query.end() || state->second != flow.state) return refused();
  auto code = query.find("code");
  if (code == query.end() || !pairing::secret(code->second)) return refused();

  std::optional<Sender<Attempt>> attempts = flow.take_attempt();
  if (!attempts) return text_response(410, "This connection has already finished.");
  auto [reply_tx, reply_rx] = one_shot<std::optional<std::string>>();
  if (!attempts->send(Attempt{code->second, std::move(reply_tx)}))
    return text_response(410, "The connection expired. Open QUARN Companion again.");

  if (platform::wait_readable(reply_rx.fd(), -1, flow.reply_wait)) {
    std::optional<std::optional<std::string>> reply = reply_rx.take();
    if (reply && *reply) {
      return Response{
          303,
          {{"Location", flow.success_url}, {"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}},
          ""};
    }
  }
  return text_response(502, "Could not connect this computer. Open QUARN Companion to try again.");
}

// ---------------------------------------------------------------------------------------------
// The callback server

Listener::Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_.get(), SOMAXCONN) != 0)
    throw Error("Could not prepare the computer connection.", Error::system(errno));
  socklen_t size = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) throw Error::system(errno);
  port_ = ntohs(address.sin_port);
}

namespace {

/// More than any browser sends for this one request.
constexpr size_t kMaxHeadBytes = 16384;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  using Clock = std::chrono::steady_clock;

  Impl(int listener, std::chrono::milliseconds head_wait) : listener(listener), head_wait(head_wait) {}

  int listener = -1;
  const std::chrono::milliseconds head_wait;
  detail::Wakeup stopping;  // graceful: stop accepting, drop idle connections
  detail::Wakeup aborting;  // everything ends now
  std::mutex mutex;
  std::condition_variable changed;  // a thread ended, or the server is destroyed
  bool destroyed = false;
  int running = 0;      // the accepting thread and every connection thread
  int connections = 0;  // connection threads
  // Connections still reading their request, oldest first, each with a wake-up of its own: when
  // every place is taken, the oldest of them makes room for a newcomer.
  struct Reading {
    uint64_t serial;
    std::shared_ptr<detail::Wakeup> evict;
    bool evicted = false;
  };
  std::list<Reading> reading;
  uint64_t next_serial = 0;
  std::thread acceptor;

  ~Impl() {
    if (listener >= 0) ::close(listener);
  }

  /// Waits for `fd` to be ready; false once the server stops (or, with `graceful`, shuts down),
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
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      const int n = ::poll(fds, 4, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[1].revents != 0 || fds[2].revents != 0 || fds[3].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  /// Waits until fewer than kMaxConnections connections run, making room by dropping the oldest
  /// connection that is still reading its request. False when the server is destroyed first.
  bool make_room(std::unique_lock<std::mutex>& lock) {
    while (connections >= kMaxConnections && !destroyed) {
      for (Reading& r : reading) {
        if (r.evicted) continue;
        r.evicted = true;
        r.evict->notify();
        break;
      }
      // Connections waiting for their sign-in's reply are not dropped; one of them ends within
      // the reply wait.
      changed.wait(lock);
    }
    return !destroyed;
  }

  void accept_loop(std::shared_ptr<Flow> flow) {
    while (ready(listener, POLLIN, true)) {
      {
        std::unique_lock lock(mutex);
        if (!make_room(lock)) break;
      }
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      std::lock_guard lock(mutex);
      try {
        auto evict = std::make_shared<detail::Wakeup>();
        const uint64_t serial = next_serial++;
        reading.push_back({serial, evict});
        try {
          // Detached: each connection keeps this state alive and reports its end through
          // `changed`, so that finished connections leave nothing behind.
          std::thread([self = shared_from_this(), fd, flow, serial, evict] {
            self->serve(fd, flow, serial, evict->fd());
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
    // The server has gone: without this reference the flow, and with it an attempt channel
    // nobody took, goes once the last request has ended.
    flow.reset();
    std::lock_guard lock(mutex);
    --running;
    changed.notify_all();
  }

  void done_reading(uint64_t serial) {
    std::lock_guard lock(mutex);
    reading.remove_if([&](const Reading& r) { return r.serial == serial; });
  }

  /// One request: read it, answer it, close. A connection that has not sent a whole request
  /// by the graceful stop, by its deadline or before it is dropped for a newcomer is closed
  /// without an answer.
  void serve(int fd, std::shared_ptr<Flow> flow, uint64_t serial, int evict) {
    std::optional<Response> response;
    try {
      response = read_and_route(fd, *flow, serial, evict);
    } catch (const std::exception&) {
      response = Response{500, {}, ""};
    }
    done_reading(serial);
    if (response) {
      loopback_http::send(fd, *response, [&] { return ready(fd, POLLOUT, false); });
    }
    ::close(fd);
    flow.reset();
    std::lock_guard lock(mutex);
    --connections;
    --running;
    changed.notify_all();
  }

  std::optional<Response> read_and_route(int fd, Flow& flow, uint64_t serial, int evict) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeadBytes);
    std::string pending;
    bool failed = false;
    const Clock::time_point deadline = Clock::now() + head_wait;
    // Reads and parses until `done`; false when the connection ended, the server stops, the
    // deadline passed or the connection was dropped first.
    auto feed = [&](auto done) {
      char buffer[4096];
      boost::system::error_code ec;
      while (true) {
        while (!pending.empty() && !done()) {
          const size_t used = parser.put(boost::asio::buffer(pending), ec);
          pending.erase(0, used);
          if (ec == http::error::need_more) break;
          if (ec) {
            failed = true;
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
    if (failed) return Response{400, {}, ""};
    const auto& request = parser.get();
    const std::string_view target(request.target().data(), request.target().size());
    const size_t mark = target.find('?');
    if (target.substr(0, mark) != "/callback") return Response{404, {}, ""};
    if (request.method() != http::verb::get) return Response{405, {{"Allow", "GET"}}, ""};
    // The route is known from the head alone; only a GET of it reads on (a body is refused).
    parser.eager(true);
    if (!feed([&] { return parser.is_done(); })) return std::nullopt;
    if (failed) return Response{400, {}, ""};
    // A whole request: it is no longer one to drop for a newcomer.
    done_reading(serial);

    Headers headers;
    for (const auto& field : request) {
      headers.emplace_back(
          common::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size())),
          std::string(field.value().data(), field.value().size()));
    }
    std::map<std::string, std::string> query;
    if (mark != std::string_view::npos) {
      for (auto& [name, value] : common::form_decode(target.substr(mark + 1))) query[name] = std::move(value);
    }
    return callback(flow, headers, query);
  }
};

Server::Server(Listener listener, std::shared_ptr<Flow> flow, std::chrono::milliseconds head_wait)
    : impl_(std::make_shared<Impl>(listener.release(), head_wait)) {
  impl_->running = 1;
  impl_->acceptor = std::thread(
      [impl = impl_.get(), flow = std::move(flow)]() mutable { impl->accept_loop(std::move(flow)); });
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

// ---------------------------------------------------------------------------------------------
// The sign-in

namespace {

void say(std::string_view line) { std::cout << line << '\n' << std::flush; }

std::string authorization_url(const common::Url& origin, const std::string& code_challenge,
                              const std::string& redirect_uri, const std::string& state,
                              std::string_view name) {
  common::Url url = origin.resolve("auth/device");
  url.query = common::form_encode({
      {"response_type", "code"},
      {"code_challenge", code_challenge},
      {"code_challenge_method", "S256"},
      {"redirect_uri", redirect_uri},
      {"state", state},
      {"device_name", std::string(name)},
  });
  return url.text();
}

/// Stops accepting, lets the requests in progress finish for at most `drain`; the caller's
/// destruction of the server then aborts whatever still runs.
void stop(Server& server, std::chrono::milliseconds drain) {
  server.shutdown();
  server.wait(drain);
}

}  // namespace

void login(std::string_view server_text, std::string_view name, const std::filesystem::path& credentials,
           bool open_browser, const Timing& timing, int interrupt_fd) {
  const common::Url origin = pairing::origin(server_text);
  if (pairing::reuse_login(credentials, origin, interrupt_fd)) {
    say("Your saved computer connection is ready.");
    return;
  }
  pairing::available(credentials);
  if (!pairing::device_name(name)) throw Error("Invalid computer name.");

  Listener listener;
  const std::string host = fmt::format("127.0.0.1:{}", listener.port());
  const std::string redirect_uri = "http://" + host + "/callback";
  const std::string verifier = random();
  const std::string state = random();

  // Declared first so that it goes last: a callback still waiting for its reply is answered
  // (the attempt and the channel go before the server) before the server is aborted.
  std::optional<Server> server;
  auto [attempt_tx, attempt_rx] = one_shot<Attempt>();
  std::optional<Receiver<Attempt>> attempts(std::move(attempt_rx));
  std::optional<Attempt> attempt;
  common::Url success = origin;
  success.query = common::form_encode({{"computer", "connected"}});
  server.emplace(std::move(listener), std::make_shared<Flow>(state, host, success.text(),
                                                             std::move(attempt_tx), timing.reply_wait));

  try {
    const std::string url = authorization_url(origin, challenge(verifier), redirect_uri, state, name);
    if (open_browser) {
      say("Opening QUARN in your browser. Your computer will connect automatically after sign-in.");
      try {
        common::spawn_detached(platform::url_opener(url));
      } catch (const Error& e) {
        throw Error(
            "Could not open your browser. Open QUARN Companion from the application menu to try again.", e);
      }
    } else {
      say("Open " + url);
    }

    const bool arrived = platform::wait_readable(attempts->fd(), interrupt_fd, timing.attempt_wait);
    if (arrived) attempt = attempts->take();
    // From here on a late callback learns that nobody waits any more.
    attempts.reset();
    if (!arrived)
      throw Error("Sign-in timed out. Open QUARN Companion again.", Error("deadline has elapsed"));
    if (!attempt) throw Error("The computer connection was closed.", Error("channel closed"));

    const std::string body = fmt::format(
        R"({{"code":{},"code_verifier":{},"grant_type":"authorization_code","redirect_uri":{}}})",
        common::json_quote(attempt->code), common::json_quote(verifier), common::json_quote(redirect_uri));
    common::HttpResponse response;
    try {
      response = pairing::client().send(
          {"POST", origin.resolve("api/device/token").text(), {{"Content-Type", "application/json"}}, body},
          pairing::kMaxResponseBytes);
    } catch (const Error& e) {
      throw Error("Could not finish connecting this computer.", e);
    }
    platform::check_interrupt(interrupt_fd);
    const auto [status, answer] = pairing::bounded_json(response);
    if (status != 200)
      throw Error(fmt::format("Could not connect this computer (HTTP {}). Open QUARN Companion to try again.",
                              status));
    const std::string device_id = pairing::save_login(credentials, origin.text(), answer);
    attempt->reply.send(device_id);
    say("Computer connected. The connection is saved; signing out of QUARN does not remove it.");
  } catch (const platform::Interrupted&) {
    // Abandoned: the attempt, the channel and then the server go at once, without draining.
    throw;
  } catch (...) {
    // The browser learns of the failure at once, not after its reply wait.
    attempt.reset();
    attempts.reset();
    stop(*server, timing.drain);
    throw;
  }
  stop(*server, timing.drain);
}

}  // namespace companion::browser_login
