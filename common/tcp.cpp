/*
 * Parses numeric IPv4 and bracketed IPv6 socket addresses and opens client TCP connections to
 * them. connect_tcp starts a non-blocking connect, polls for writability until a deadline, reads
 * the socket's pending error, then switches the socket back to blocking mode. Both time-out
 * setters share one helper.
 */
#include "common/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace common {
namespace {

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  const auto ms = std::max<int64_t>(timeout.count(), 1);  // zero would mean "wait forever"
  // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs, and 0 ms
  // is first raised to 1 ms.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

std::optional<uint16_t> parse_port(std::string_view text) {
  // from_chars into an unsigned type takes no sign and reports a number past 65535 as out of range.
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon splits host from port, so "::1:8788" gets a port but its unbracketed host fails
  // the IPv4 parse.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<uint16_t> parsed_port = parse_port(text.substr(colon + 1));
  if (!parsed_port) return std::nullopt;
  const uint16_t port = *parsed_port;

  std::string_view host = text.substr(0, colon);
  SocketAddress address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &in6->sin6_addr) != 1)
      return std::nullopt;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (::inet_pton(AF_INET, std::string(host).c_str(), &in->sin_addr) != 1) return std::nullopt;
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  address.length = sizeof(sockaddr_in);
  return address;
}

UniqueFd connect_tcp(const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), address, length) != 0) {
    // Any error other than EINPROGRESS failed at once, with errno left as connect set it.
    if (errno != EINPROGRESS) return UniqueFd();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p{fd.get(), POLLOUT, 0};
    int rc;
    do {
      // The remaining time is rounded up so a sub-millisecond remainder still waits; after EINTR
      // the wait resumes with what is left, and a negative remainder becomes a zero-length poll.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    } while (rc < 0 && errno == EINTR);
    // poll returning 0 means the deadline passed.
    if (rc == 0) errno = ETIMEDOUT;
    if (rc <= 0) return UniqueFd();
    int error = 0;
    socklen_t size = sizeof error;
    // Writability only means the attempt finished; SO_ERROR says whether it succeeded, for example
    // ECONNREFUSED.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return UniqueFd();
    if (error != 0) {
      errno = error;
      return UniqueFd();
    }
  }
  // Clears O_NONBLOCK so later reads and writes block, bounded by any time-outs set with the
  // setters below.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

UniqueFd connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
  return connect_tcp(reinterpret_cast<const sockaddr*>(&address.storage), address.length, timeout);
}

bool set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}
bool set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}

}  // namespace common
