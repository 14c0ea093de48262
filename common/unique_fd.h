#pragma once
// One owner of a file descriptor, and the loops that move all of a buffer through one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

/// Owns a descriptor and closes it once: on destruction, on reset, or never after release().
/// Move-only. Not thread-safe; a descriptor has one owner at a time.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);
  /// Closes now and reports close's own failure (a delayed write error shows here): false with
  /// errno set. The object is empty afterwards either way.
  bool close();

 private:
  int fd_ = -1;
};

/// Writes all of `bytes`, retrying after signals. False with errno set when a write fails. On a
/// socket it sends with MSG_NOSIGNAL, so a peer that is gone never raises SIGPIPE.
bool write_all(int fd, std::string_view bytes);

/// Reads until end of file. Nothing (errno set) when a read fails or more than `limit` bytes
/// arrive (errno EFBIG).
std::optional<std::string> read_all(int fd, size_t limit);

}  // namespace common
