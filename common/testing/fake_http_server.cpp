/*
 * Runs a minimal HTTP/1.1 server on a loopback port for tests. A background thread accepts one
 * connection at a time, reads the head and a Content-Length body, records the request under a
 * mutex, sends the handler's raw reply and shuts down the write side. Every blocking wait also
 * watches an eventfd that the destructor writes to, so the thread stops and can be joined.
 */
#include "common/testing/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "common/http_status.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace common::test {
namespace {

/// More than any test sends; guards against a client that never ends its headers.
constexpr size_t kMaxHeadBytes = 1 << 20;

/// Header white space: blanks only.
std::string_view trim(std::string_view s) { return common::trim(s, " \t"); }

/// Request line and header lines, without the blank line that ends them.
RecordedRequest parse_head(std::string_view head) {
  // The request line splits at spaces: the method before the first, the target up to the next; a
  // line without a space leaves the target empty.
  RecordedRequest request;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const size_t first = line.find(' ');
  request.method = std::string(line.substr(0, first));
  if (first != std::string_view::npos) {
    const std::string_view rest = line.substr(first + 1);
    request.target = std::string(rest.substr(0, rest.find(' ')));
  }
  // Each following CRLF-separated line is a header; lines without a colon are skipped, names
  // lowercased and both sides trimmed, so "Content-Length: 5" gives ("content-length", "5").
  while (line_end != std::string_view::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(common::ascii_lower(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

}  // namespace

// Returns the first match; the name must be lowercase, as stored names are.
const std::string* RecordedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

struct FakeHttpServer::Impl {
  explicit Impl(Handler h) : handler(std::move(h)) {}

  /// Waits until `fd` is ready for `events`; false once the server is stopping.
  bool wait(int fd, short events) const {
    pollfd fds[2] = {{fd, events, 0}, {stop.get(), POLLIN, 0}};
    while (true) {
      // Waits without limit; a readable stop eventfd ends the wait with false even when the socket
      // is ready too.
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  /// Appends what arrives to `data`; false at end of stream, on error or when stopping.
  bool read_some(int fd, std::string& data) const {
    char buffer[16384];
    while (wait(fd, POLLIN)) {
      // The socket is non-blocking, so EAGAIN just loops back to wait.
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        data.append(buffer, static_cast<size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    }
    return false;
  }

  std::optional<RecordedRequest> read_request(int fd) const {
    std::string data;
    size_t head_end;
    // Reads until the blank line appears; past kMaxHeadBytes without one the connection is
    // dropped.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > kMaxHeadBytes || !read_some(fd, data)) return std::nullopt;
    }
    RecordedRequest request = parse_head(std::string_view(data).substr(0, head_end));
    size_t length = 0;
    if (const std::string* value = request.header("content-length")) {
      // A missing or unparseable Content-Length leaves length at 0, so no body is read.
      std::from_chars(value->data(), value->data() + value->size(), length);
    }
    const size_t body_start = head_end + 4;
    // Reads until at least length body bytes are here; anything beyond is dropped by the substr
    // below.
    while (data.size() - body_start < length) {
      if (!read_some(fd, data)) return std::nullopt;
    }
    request.body = data.substr(body_start, length);
    return request;
  }

  void write_all(int fd, std::string_view data) const {
    while (!data.empty()) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the error return ends the write
      // instead.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (errno == EAGAIN || errno == EINTR) {
        if (!wait(fd, POLLOUT)) return;
      } else {
        return;  // the client went away, as a client that hit its body limit does
      }
    }
  }

  void serve(int fd) {
    std::optional<RecordedRequest> request = read_request(fd);
    if (!request) return;
    {
      std::lock_guard lock(mutex);
      // Recorded before the handler runs, so requests() shows it even when the handler throws.
      requests.push_back(*request);
    }
    RawReply reply;
    try {
      reply = handler(*request);
    } catch (const std::exception& e) {
      reply = FakeHttpServer::reply(500, "text/plain", e.what());
    }
    // After the reply, shutting the write side gives the client end of stream.
    write_all(fd, reply);
    ::shutdown(fd, SHUT_WR);
  }

  void run() {
    while (wait(listener.get(), POLLIN)) {
      // Accepted non-blocking so every read and write goes through wait; each connection is served
      // in turn and closed when this iteration ends.
      common::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection.get() >= 0) serve(connection.get());
    }
  }

  Handler handler;
  common::UniqueFd listener;
  /// Readable once the server is stopping; every wait watches it.
  common::UniqueFd stop;
  uint16_t port = 0;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::thread thread;
};

FakeHttpServer::FakeHttpServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
  Impl& impl = *impl_;
  impl.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (impl.listener.get() < 0) throw Error::system("socket", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, read back by getsockname below.
  address.sin_port = 0;
  if (::bind(impl.listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
    throw Error::system("bind 127.0.0.1", errno);
  if (::listen(impl.listener.get(), 16) < 0) throw Error::system("listen", errno);
  socklen_t size = sizeof address;
  if (::getsockname(impl.listener.get(), reinterpret_cast<sockaddr*>(&address), &size) < 0)
    throw Error::system("getsockname", errno);
  impl.port = ntohs(address.sin_port);
  impl.stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl.stop.get() < 0) throw Error::system("eventfd", errno);
  // The thread holds a reference to Impl, which the unique_ptr keeps at one address until the
  // destructor has joined.
  impl.thread = std::thread([&impl] { impl.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  const uint64_t one = 1;
  // Writing 1 makes the eventfd readable, waking any wait; the join then keeps the thread from
  // touching Impl after it is destroyed.
  [[maybe_unused]] ssize_t n = ::write(impl_->stop.get(), &one, sizeof one);
  impl_->thread.join();
}

uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy taken under the lock, so callers read it while the thread may still record.
  return impl_->requests;
}

RawReply FakeHttpServer::reply(int status, const std::string& content_type, const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  // Status line, optional Content-Type, Content-Length from the body size, extra headers, a blank
  // line, then the body; a body "ok" gives "Content-Length: 2".
  RawReply out = fmt::format("HTTP/1.1 {} {}\r\n", status, common::http_reason(status));
  if (!content_type.empty()) out += fmt::format("Content-Type: {}\r\n", content_type);
  out += fmt::format("Content-Length: {}\r\n", body.size());
  for (const auto& [name, value] : extra_headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace common::test
