/*
 * Opens a blocking TCP connection to "host:port" text: the text is split at its last colon, the
 * host's IPv6 brackets dropped, and the resolver's list tried from its head, either its first
 * entry alone or each in turn until one connects, every attempt bounded by connect_one.
 * set_read_timeout passes its milliseconds to the common receive-timeout helper.
 */
#include "voice/control/http_client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/tcp.h"

namespace voice::http {
namespace {

using Result = boost::system::result<Socket, std::string>;

/// One connect, waited for at most `timeout_ms` (-1: as long as the system tries).
Result connect_one(const addrinfo& a, int timeout_ms) {
  // Any negative timeout, not only -1, becomes a limit of 24 hours.
  const auto limit = timeout_ms < 0 ? std::chrono::milliseconds(std::chrono::hours(24))
                                    : std::chrono::milliseconds(timeout_ms);
  Socket s = common::connect_tcp(a.ai_addr, a.ai_addrlen, limit);
  // The error text is strerror of errno as connect_tcp leaves it.
  if (!s) return std::string(std::strerror(errno));
  return s;
}

}  // namespace

Result connect_to(const std::string& address, int timeout_ms, Attempt attempt) {
  // The last colon, so "[::1]:80" gives host "::1" and port "80". The port goes to getaddrinfo
  // without AI_NUMERICSERV, so a service name such as "http" may resolve too.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::string("invalid socket address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), address.c_str() + colon + 1, &hints, &found); rc != 0)
    return std::string(::gai_strerror(rc));
  if (found == nullptr) return std::string("no socket addr");
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // Only the head of the list is tried, in the order the resolver gave; its error is returned as
  // it is.
  if (attempt == Attempt::first_address) return connect_one(*found, timeout_ms);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Each failed attempt's own error is dropped; only "connect failed" is reported once the list
    // runs out.
    if (auto s = connect_one(*a, timeout_ms)) return s;
  }
  return std::string("connect failed");
}

bool set_read_timeout(int fd, int ms) {
  return common::set_receive_timeout(fd, std::chrono::milliseconds(ms));
}

}  // namespace voice::http
