/*
 * Closes the owned descriptor and moves whole buffers through a descriptor. Both I/O loops retry
 * after EINTR and keep going over partial transfers until the buffer or the input is used up.
 */
#include "common/unique_fd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace common {

void UniqueFd::reset(int fd) {
  // close() is not retried after EINTR: on Linux the descriptor is gone whatever it returns.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool UniqueFd::close() {
  const int fd = release();
  // An empty object counts as a successful close. release() runs first, so the object is empty
  // even when ::close fails.
  return fd < 0 || ::close(fd) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  bool socket = true;
  while (!bytes.empty()) {
    // send is tried first. The first ENOTSOCK switches this call to write for the rest of the
    // buffer.
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) : -1;
    if (socket && n < 0 && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (!socket) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A short transfer drops only the bytes already sent, and the loop sends the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> read_all(int fd, size_t limit) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // The check comes before the append, so out never grows past limit.
    if (out.size() + static_cast<size_t>(n) > limit) {
      errno = EFBIG;
      return std::nullopt;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace common
