#include "companion/core/loopback_http.h"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/http_status.h"

namespace companion::loopback_http {

std::string serialise(const Response& response) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, common::http_reason(response.status));
  for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body.size());
  out += response.body;
  return out;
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

}  // namespace companion::loopback_http
