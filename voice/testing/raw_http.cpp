/*
 * Opens loopback TCP connections and moves raw bytes over them, for tests that must control every
 * byte the server sees. connect_to gives a socket whose receive timeout bounds each recv. exchange
 * and exchange_within send a request, half-close, and read until the server closes. Tricklers
 * keeps connections alive from threads of their own, each feeding an endless request line one byte
 * at a time until the object is destroyed.
 */
#include "voice/testing/raw_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/testing/scripted_server.h"

namespace voice::test {

common::UniqueFd connect_to(uint16_t port, std::chrono::milliseconds read_timeout) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    return {};
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(read_timeout).count();
  // Splits the microseconds into seconds and a remainder: 1500 ms gives {1, 500000}.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, std::string_view bytes) { return common::test::send_bytes(fd, bytes); }

std::optional<std::string> read_to_end(int fd) {
  std::string reply;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    // An expired SO_RCVTIMEO shows as EAGAIN or EWOULDBLOCK; that is the timeout case.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    // Zero means the server closed; any other error also ends the read with what has arrived.
    if (n <= 0) return reply;
    reply.append(buf, static_cast<size_t>(n));
  }
}

std::string exchange(uint16_t port, std::string_view request, bool close_write) {
  common::UniqueFd fd = connect_to(port);
  // connect_to has already failed the test.
  if (!fd) return "";
  send_all(fd.get(), request);  // the server may stop reading early and close
  // Shutting down the write side sends end-of-stream, so a server that reads to the end sees where
  // the request stops.
  if (close_write) ::shutdown(fd.get(), SHUT_WR);
  return read_to_end(fd.get()).value_or("");
}

std::optional<std::string> exchange_within(uint16_t port, std::string_view request,
                                           std::chrono::milliseconds limit) {
  common::UniqueFd fd = connect_to(port, limit);
  if (!fd) return std::nullopt;
  send_all(fd.get(), request);
  ::shutdown(fd.get(), SHUT_WR);
  return read_to_end(fd.get());
}

Tricklers::Tricklers(uint16_t port, int count, std::chrono::milliseconds every) {
  for (int i = 0; i < count; ++i) {
    // Connections open here, so all of them exist once the constructor returns; each thread owns
    // its socket.
    threads_.emplace_back([this, every, fd = connect_to(port)]() mutable {
      // A request line that never ends, one byte every `every`: the slowness is the point.
      for (const char* head = "GET /state?"; !stop_.load(); std::this_thread::sleep_for(every)) {
        // Once the literal runs out, 'x' follows forever, so the line never reaches its CRLF.
        const char byte = *head != '\0' ? *head++ : 'x';
        // A failed send means the server closed, which ends that thread.
        if (!send_all(fd.get(), std::string_view(&byte, 1))) return;
      }
    });
  }
}

Tricklers::~Tricklers() {
  // Each thread sees the flag after its current sleep, so the joins wait about one `every`.
  stop_.store(true);
  for (auto& t : threads_) t.join();
}

}  // namespace voice::test
