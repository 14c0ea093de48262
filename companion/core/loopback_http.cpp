#include "companion/core/loopback_http.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>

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

/// One connection's request, parsed by one parser as its bytes arrive. Once the head is complete,
/// `routes.screen` and the body's bounds may answer the request before its body is read.
class RequestFramer : public core::Framer {
 public:
  explicit RequestFramer(std::shared_ptr<const Routes> routes) : routes_(std::move(routes)) {
    parser_.header_limit(kMaxHeadBytes);
    // The declared length is judged once the head has been screened.
    parser_.body_limit(boost::none);
  }

  core::Framing feed(std::string_view received, core::Ending ending) override {
    try {
      if (std::optional<Response> answer = advance(received))
        return core::Framing{core::Framing::Kind::answer, 0, 0, serialise(*answer)};
    } catch (const std::exception&) {
      return core::Framing{core::Framing::Kind::answer, 0, 0, serialise(Response{500, {}, ""})};
    }
    if (parser_.is_done()) {
      request_.body = std::move(parser_.get().body());
      return core::Framing{core::Framing::Kind::complete, received.size(), 0, {}, std::move(request_)};
    }
    // Closed, or out of time, before the request was whole: no answer.
    return core::Framing{ending == core::Ending::none ? core::Framing::Kind::more
                                                      : core::Framing::Kind::drop};
  }

 private:
  /// Parses what arrived since the last call; an answer when the request ends there.
  std::optional<Response> advance(std::string_view received) {
    if (!screened_) {
      const boost::system::error_code failure = put(received, [&] { return parser_.is_header_done(); });
      if (failure == http::error::header_limit) return text(431, "Request header fields too large");
      if (failure) return text(400, "Bad request");
      if (!parser_.is_header_done()) {
        // Counted here from the first byte: the parser counts only from where its last step
        // began, which may be past the request line.
        if (received.size() >= kMaxHeadBytes) return text(431, "Request header fields too large");
        return std::nullopt;
      }
      screened_ = true;
      if (std::optional<Response> early = screen()) return early;
    }
    const boost::system::error_code failure = put(received, [&] { return parser_.is_done(); });
    if (failure == http::error::body_limit) return text(413, "Request body too large");
    if (failure) return text(400, "Bad request");
    if (!parser_.is_done() && received.size() > wire_limit(*routes_))
      return text(413, "Request body too large");
    return std::nullopt;
  }

  /// Takes the head that has just been parsed; an answer when the request ends with it.
  std::optional<Response> screen() {
    const auto& head = parser_.get();
    request_.method.assign(head.method_string().data(), head.method_string().size());
    request_.target.assign(head.target().data(), head.target().size());
    for (const auto& field : head) {
      request_.headers.emplace_back(
          common::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size())),
          std::string(field.value().data(), field.value().size()));
    }
    if (routes_->screen) {
      if (std::optional<Response> early = routes_->screen(request_)) return early;
    }
    const bool has_body = parser_.chunked() || parser_.content_length().value_or(0) > 0;
    if (routes_->max_body == 0 && has_body) return text(400, "Bad request");
    if (parser_.content_length() && *parser_.content_length() > routes_->max_body)
      return text(413, "Request body too large");
    parser_.body_limit(routes_->max_body);  // a chunked body is counted as it arrives
    parser_.eager(true);
    return std::nullopt;
  }

  /// Feeds the parser the bytes it has not taken yet, until `done` or until it needs more than
  /// arrived. The parser remembers how far it searched for the head's end, so bytes it handed
  /// back are not searched again.
  template <typename Done>
  boost::system::error_code put(std::string_view received, Done done) {
    boost::system::error_code ec;
    while (taken_ < received.size() && !done()) {
      taken_ += parser_.put(boost::asio::buffer(received.data() + taken_, received.size() - taken_), ec);
      if (ec == http::error::need_more) return {};
      if (ec) return ec;
    }
    return ec;
  }

  const std::shared_ptr<const Routes> routes_;
  http::request_parser<http::string_body> parser_;
  size_t taken_ = 0;  // bytes of the request the parser has used
  bool screened_ = false;
  Request request_;
};

/// The server core's port for `routes`. The whole request, body included, counts as the core's
/// head, so that one deadline covers all of it and the connection stays one to drop for a
/// newcomer until its request is whole.
core::Port port_for(std::shared_ptr<const Routes> routes) {
  core::Port port;
  port.framer = [routes] { return request_framer(routes); };
  port.handle = [routes](const core::Request& whole) {
    try {
      // Framed above, so whole, within its bounds and screened already.
      return serialise(routes->handle(std::any_cast<const Request&>(whole.framed)));
    } catch (const std::exception&) {
      return serialise(Response{500, {}, ""});
    }
  };
  return port;
}

}  // namespace

std::unique_ptr<core::Framer> request_framer(std::shared_ptr<const Routes> routes) {
  return std::make_unique<RequestFramer>(std::move(routes));
}

Server::Server(int listener_fd, std::shared_ptr<const Routes> routes,
               std::chrono::milliseconds request_wait) {
  core::Limits limits;
  limits.max_connections = kMaxConnections;
  limits.head_time = request_wait;  // the whole request: see port_for
  limits.reply_time = request_wait;
  limits.max_head_bytes = wire_limit(*routes);  // the framer answers 413 first
  limits.workers = kWorkers;
  core_ = std::make_unique<core::Server>(listener_fd, port_for(std::move(routes)), limits);
}

Server::~Server() = default;

void Server::shutdown() { core_->shutdown(); }

bool Server::wait(std::chrono::milliseconds limit) { return core_->wait(limit); }

}  // namespace companion::loopback_http
