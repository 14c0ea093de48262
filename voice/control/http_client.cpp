#include "voice/control/http_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace voice::http {
namespace {

using Result = boost::system::result<Socket, std::string>;

/// One non-blocking connect, waited for with poll; the socket is blocking again afterwards.
Result connect_one(const addrinfo& a, int timeout_ms) {
  Socket s(::socket(a.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return std::string(std::strerror(errno));
  if (::connect(s.get(), a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::string(std::strerror(errno));
    pollfd p{s.get(), POLLOUT, 0};
    int rc;
    while ((rc = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (rc == 0) return std::string(std::strerror(ETIMEDOUT));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (rc < 0 || ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
      return std::string(std::strerror(errno));
    if (so_error != 0) return std::string(std::strerror(so_error));
  }
  ::fcntl(s.get(), F_SETFL, 0);
  return s;
}

}  // namespace

Result connect_to(const std::string& address, int timeout_ms, Attempt attempt) {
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
  if (attempt == Attempt::first_address) return connect_one(*found, timeout_ms);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (auto s = connect_one(*a, timeout_ms)) return s;
  }
  return std::string("connect failed");
}

bool set_read_timeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace voice::http
