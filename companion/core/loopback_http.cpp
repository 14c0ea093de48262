#include "companion/core/loopback_http.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error.h"
#include "common/http_server.h"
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
namespace core = common::http_server;

/// More than any browser sends for one request to these pages.
constexpr size_t kMaxHeadBytes = 16384;

/// Threads that run the handlers. Only one request of a server blocks for long at a time (the
/// callback waiting for its token exchange, the key being checked with Stripe): the others are
/// answered at once.
constexpr size_t kWorkers = 4;

/// The most bytes a request may take on the wire: its head, its body and room for the chunk
/// lines of a chunked body. A request still unfinished past it is answered 413.
size_t wire_limit(const Routes& routes) { return 2 * kMaxHeadBytes + routes.max_body; }

/// How far the bytes that arrived go towards a request.
struct Progress {
  enum class Kind { more, answer, whole };
  Kind kind = Kind::more;
  Response answer;  // Kind::answer
  Request request;  // Kind::whole
};

Progress answered(Response response) { return {Progress::Kind::answer, std::move(response), {}}; }

/// Parses `received` as far as it goes. Once the head is complete, `routes.screen` (when
/// `screened`) and the body's bounds may answer the request before its body is read.
Progress parse_request(std::string_view received, const Routes& routes, bool screened) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHeadBytes);
  // The declared length is judged once the head has been screened.
  parser.body_limit(boost::none);
  std::string_view rest = received;
  // Feeds the parser until `done` or until it needs more than arrived.
  const auto feed = [&](auto done) {
    boost::system::error_code ec;
    while (!rest.empty() && !done()) {
      const size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      if (ec == http::error::need_more) return boost::system::error_code();
      if (ec) return ec;
    }
    return ec;
  };
  if (feed([&] { return parser.is_header_done(); })) return answered(text(400, "Bad request"));
  if (!parser.is_header_done()) return {};

  const auto& head = parser.get();
  Progress progress{Progress::Kind::whole, {}, {}};
  Request& request = progress.request;
  request.method.assign(head.method_string().data(), head.method_string().size());
  request.target.assign(head.target().data(), head.target().size());
  for (const auto& field : head) {
    request.headers.emplace_back(
        common::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size())),
        std::string(field.value().data(), field.value().size()));
  }
  if (screened && routes.screen) {
    if (std::optional<Response> early = routes.screen(request)) return answered(std::move(*early));
  }
  const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
  if (routes.max_body == 0 && has_body) return answered(text(400, "Bad request"));
  if (parser.content_length() && *parser.content_length() > routes.max_body)
    return answered(text(413, "Request body too large"));
  parser.body_limit(routes.max_body);  // a chunked body is counted as it arrives
  parser.eager(true);
  const boost::system::error_code failure = feed([&] { return parser.is_done(); });
  if (failure == http::error::body_limit) return answered(text(413, "Request body too large"));
  if (failure) return answered(text(400, "Bad request"));
  if (!parser.is_done()) {
    if (received.size() > wire_limit(routes)) return answered(text(413, "Request body too large"));
    return {};
  }
  request.body = std::move(parser.get().body());
  return progress;
}

/// The server core's port for `routes`. The whole request, body included, counts as the core's
/// head, so that one deadline covers all of it and the connection stays one to drop for a
/// newcomer until its request is whole.
core::Port port_for(std::shared_ptr<const Routes> routes) {
  core::Port port;
  port.frame = [routes](std::string_view received, core::Ending ending) {
    try {
      Progress progress = parse_request(received, *routes, true);
      if (progress.kind == Progress::Kind::answer)
        return core::Framing{core::Framing::Kind::answer, 0, 0, serialise(progress.answer)};
      if (progress.kind == Progress::Kind::whole)
        return core::Framing{core::Framing::Kind::complete, received.size(), 0};
    } catch (const std::exception&) {
      return core::Framing{core::Framing::Kind::answer, 0, 0, serialise(Response{500, {}, ""})};
    }
    // Closed, or out of time, before the request was whole: no answer.
    return core::Framing{ending == core::Ending::none ? core::Framing::Kind::more
                                                      : core::Framing::Kind::drop};
  };
  port.handle = [routes](const core::Request& whole) {
    try {
      // Framed above, so whole and within its bounds; screened already.
      Progress progress = parse_request(whole.head, *routes, false);
      return serialise(routes->handle(progress.request));
    } catch (const std::exception&) {
      return serialise(Response{500, {}, ""});
    }
  };
  return port;
}

}  // namespace

Server::Server(int listener_fd, std::shared_ptr<const Routes> routes,
               std::chrono::milliseconds request_wait) {
  core::Limits limits;
  limits.max_connections = kMaxConnections;
  limits.head_time = request_wait;  // the whole request: see port_for
  limits.reply_time = request_wait;
  limits.max_head_bytes = wire_limit(*routes);  // parse_request answers 413 first
  limits.workers = kWorkers;
  core_ = std::make_unique<core::Server>(listener_fd, port_for(std::move(routes)), limits);
}

Server::~Server() = default;

void Server::shutdown() { core_->shutdown(); }

bool Server::wait(std::chrono::milliseconds limit) { return core_->wait(limit); }

}  // namespace companion::loopback_http
