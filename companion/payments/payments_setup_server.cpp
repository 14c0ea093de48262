// The key form's loopback server: the shared bounded loopback server with the form's two
// handlers, and the thread that ends it once a key is saved or its time is up.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/text.h"
#include "companion/core/loopback_http.h"
#include "companion/payments/payments_setup.h"

namespace companion::payments_setup {

using Clock = std::chrono::steady_clock;

namespace {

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

std::shared_ptr<const loopback_http::Routes> form_routes(std::shared_ptr<Form> form) {
  auto routes = std::make_shared<loopback_http::Routes>();
  routes->max_body = kMaxBodyBytes;
  routes->screen = [](const loopback_http::Request& head) -> std::optional<Response> {
    const std::string_view target = head.target;
    if (!one_segment(target.substr(0, target.find('?')))) return Response{404, {}, ""};
    if (head.method != "GET" && head.method != "POST") return Response{405, {{"allow", "GET,POST"}}, ""};
    if (head.method == "POST") {
      const auto type = std::find_if(head.headers.begin(), head.headers.end(),
                                     [](const auto& h) { return h.first == "content-type"; });
      if (type == head.headers.end() || !json_content_type(type->second))
        return loopback_http::text(415, "Expected request with `Content-Type: application/json`");
    }
    return std::nullopt;
  };
  routes->handle = [form = std::move(form)](const loopback_http::Request& request) {
    if (request.method == "GET") return show(*form, request.headers, request.target);
    nlohmann::json body;
    try {
      body = common::parse_json(request.body);
    } catch (const common::Error&) {
      return loopback_http::text(400, "Failed to parse the request body as JSON");
    }
    return save(*form, request.headers, request.target, body);
  };
  return routes;
}

}  // namespace

struct ServerHandle::State {
  std::shared_ptr<Form> form;
  Timing timing;
  std::function<void()> on_end;
  loopback_http::Wakeup stopping;
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;

  /// Until the form is done, its lifetime is over or stop() is called; the form's end is looked
  /// for at once and then on every check tick, not per connection.
  void run(std::unique_ptr<loopback_http::Server> server) {
    const Clock::time_point end = Clock::now() + timing.lifetime;
    Clock::time_point check_at = Clock::now();
    while (!form->done.load() && Clock::now() < end) {
      check_at = std::min(check_at + timing.check, end);
      if (stopped_before(check_at)) break;
    }
    server->shutdown();
    // Requests in progress finish: a save waits for Stripe for at most its client's time-out.
    while (!server->wait(std::chrono::seconds(60))) {
    }
    server.reset();
    if (on_end) on_end();
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }

  /// Waits until `at`; true when stop() came first.
  bool stopped_before(Clock::time_point at) const {
    pollfd fd{stopping.fd(), POLLIN, 0};
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
      if (left <= 0) return false;
      const int n = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;
    }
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
  state->form = form;
  state->timing = timing;
  state->on_end = std::move(on_end);
  auto server =
      std::make_unique<loopback_http::Server>(listener_fd, form_routes(std::move(form)), timing.request);
  std::thread([state, server = std::move(server)]() mutable { state->run(std::move(server)); }).detach();
  return ServerHandle(state);
}

}  // namespace companion::payments_setup
