#include "voice/testing/stalling_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "voice/testing/raw_http.h"

namespace voice::test {
namespace {

constexpr size_t kAnnounced = 10'000'000;
constexpr size_t kSent = 64 * 1024;

/// Waits until `fd` or the stop pipe is readable; false when it was the stop pipe.
bool wait_readable(int fd, int stop) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && fds[1].revents == 0;
  }
}

}  // namespace

StallingServer::StallingServer() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    stop_read_.reset(p[0]);
    stop_write_.reset(p[1]);
  }
  thread_ = std::thread([this] { serve(); });
}

StallingServer::~StallingServer() {
  stop_write_.reset();  // the end of the pipe wakes the thread
  thread_.join();
}

std::string StallingServer::base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }

void StallingServer::serve() {
  const int stop = stop_read_.get();
  while (wait_readable(listener_.fd.get(), stop)) {
    common::UniqueFd conn(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && wait_readable(conn.get(), stop)) {
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") == std::string::npos) continue;
    if (!send_all(conn.get(),
                  "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(kAnnounced) + "\r\n\r\n" + std::string(kSent, 'x')))
      continue;
    ++stalled_;
    // Whatever the client sends now is drained; its end of the connection is the event awaited.
    for (;;) {
      if (!wait_readable(conn.get(), stop)) return;
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ++closed_;
  }
}

}  // namespace voice::test
