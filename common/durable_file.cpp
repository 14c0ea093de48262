#include "common/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/crypto.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace common {
namespace {

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  if (!common::write_all(fd, bytes)) throw Error::system(errno, path);
}

void write_and_flush(int fd, std::string_view bytes, const std::filesystem::path& path) {
  try {
    write_all(fd, bytes, path);
    if (::fsync(fd) != 0) throw Error::system(errno, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw Error::system(errno, path);
}

}  // namespace

StagedFile::StagedFile(std::filesystem::path path, std::string_view bytes, mode_t mode)
    : path_(std::move(path)) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw Error::system(errno, path_);
  // open() applies the umask; the caller's mode is what it asked for (0600 must stay 0600).
  ::fchmod(fd, mode);
  try {
    write_and_flush(fd, bytes, path_);
  } catch (...) {
    ::unlink(path_.c_str());
    throw;
  }
}

StagedFile::~StagedFile() {
  if (present_) ::unlink(path_.c_str());
}

int StagedFile::link_to(const std::filesystem::path& target) const noexcept {
  return ::link(path_.c_str(), target.c_str()) == 0 ? 0 : errno;
}

void StagedFile::rename_to(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) throw Error::system(errno, target);
  present_ = false;
}

void StagedFile::remove() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw Error::system(errno, path_);
  present_ = false;
}

void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Error::system(errno, dir);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw Error::system(err, dir);
}

void write_replace(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  std::array<uint8_t, 8> tag{};
  random_bytes(tag.data(), tag.size());
  auto temp = target.parent_path() / ("." + target.filename().string() + "." + lower_hex(tag) + ".tmp");
  StagedFile staged(temp, bytes, mode);
  staged.rename_to(target);
}

void write_truncate_flush(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw Error::system(errno, path);
  write_and_flush(fd, bytes, path);
}

std::string read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::system(errno, path);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw Error::system(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace common
