#pragma once
// Client TCP connections to numeric socket addresses, with a connect time-out.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/unique_fd.h"

namespace common {

/// An IPv4 or IPv6 address with a port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

/// A port number in decimal digits alone, 0 to 65535; nothing for a sign, a larger number or any
/// other text.
std::optional<uint16_t> parse_port(std::string_view text);

/// "a.b.c.d:port" or "[v6]:port" with a decimal port; nothing for host names, URLs or anything
/// else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

/// A blocking, close-on-exec socket connected to `address`, or an empty one (errno set) when the
/// connection fails or takes longer than `timeout` (ETIMEDOUT).
UniqueFd connect_tcp(const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout);
UniqueFd connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout);

/// Sets the send (SO_SNDTIMEO) or receive (SO_RCVTIMEO) time-out of a socket; false when the
/// system refuses.
bool set_send_timeout(int fd, std::chrono::milliseconds timeout);
bool set_receive_timeout(int fd, std::chrono::milliseconds timeout);

}  // namespace common
