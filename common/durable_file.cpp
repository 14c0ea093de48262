/*
 * Stages file contents in a temporary file that is created exclusively, written in full, fsynced
 * and closed before it is linked or renamed into place, so a target gets all the new bytes or
 * keeps its old ones. StagedFile holds the temporary name and unlinks it on destruction unless
 * rename_at or remove has cleared present_. write_replace and write_replace_at combine
 * temp_name_for, a StagedFile and a rename, and is_temp_name recognises the shape that
 * temp_name_for gives. The read helpers read until end of file and retry on EINTR.
 */
#include "common/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/crypto.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace common {
namespace {

// Bytes of the original name kept in a temporary name.
constexpr size_t kTempStemLimit = 200;

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  // Adds the path to the errno whenever the shared helper reports a failed write.
  if (!common::write_all(fd, bytes)) throw Error::system(errno, path);
}

void write_and_flush(int fd, std::string_view bytes, const std::filesystem::path& path) {
  // The descriptor is closed on every path: before the rethrow when the write or fsync fails, and
  // afterwards with a failed close reported too.
  try {
    write_all(fd, bytes, path);
    if (::fsync(fd) != 0) throw Error::system(errno, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw Error::system(errno, path);
}

// Reads all of `fd` (the result of an open; negative: its errno is reported) and closes it.
std::string read_opened(int fd, const std::filesystem::path& path) {
  // The open's result is checked first, while errno still holds that open's error.
  if (fd < 0) throw Error::system(errno, path);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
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

}  // namespace

StagedFile::StagedFile(std::filesystem::path path, std::string_view bytes, mode_t mode)
    : StagedFile(AT_FDCWD, std::move(path).native(), bytes, mode) {}

StagedFile::StagedFile(int dir, std::string name, std::string_view bytes, mode_t mode)
    : dir_(dir), path_(std::move(name)) {
  // O_EXCL fails when the name exists and O_NOFOLLOW refuses a link there, so no existing file is
  // ever written through.
  int fd = ::openat(dir_, path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw Error::system(errno, path_);
  // open() applies the umask; the caller's mode is what it asked for (0600 must stay 0600).
  ::fchmod(fd, mode);
  try {
    write_and_flush(fd, bytes, path_);
  } catch (...) {
    ::unlinkat(dir_, path_.c_str(), 0);
    throw;
  }
}

StagedFile::~StagedFile() {
  // present_ stays true after link_to, so the temporary name goes while a linked target keeps the
  // content.
  if (present_) ::unlinkat(dir_, path_.c_str(), 0);
}

int StagedFile::link_to(const std::filesystem::path& target) const noexcept {
  return link_at(AT_FDCWD, target.native());
}

int StagedFile::link_at(int dir, const std::string& name) const noexcept {
  // Returns the errno instead of throwing, so a caller can test for EEXIST when the target already
  // exists.
  return ::linkat(dir_, path_.c_str(), dir, name.c_str(), 0) == 0 ? 0 : errno;
}

void StagedFile::rename_to(const std::filesystem::path& target) { rename_at(AT_FDCWD, target.native()); }

void StagedFile::rename_at(int dir, const std::string& name) {
  // On failure present_ stays true, so the destructor still removes the temporary file.
  if (::renameat(dir_, path_.c_str(), dir, name.c_str()) != 0) throw Error::system(errno, name);
  present_ = false;
}

void StagedFile::remove() {
  // ENOENT counts as success: a file that is already gone is removed.
  if (::unlinkat(dir_, path_.c_str(), 0) != 0 && errno != ENOENT) throw Error::system(errno, path_);
  present_ = false;
}

void sync_directory(const std::filesystem::path& dir) {
  // An empty path means the current folder, since a bare file name has an empty parent_path().
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Error::system(errno, dir);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw Error::system(err, dir);
}

// Eight random bytes give the 16 hex digits; the name is cut to 200 bytes.
std::string temp_name_for(std::string_view name) {
  std::array<uint8_t, 8> tag{};
  random_bytes(tag.data(), tag.size());
  // 1 + 200 + 1 + 16 + 4 bytes stay below the 255 a name may have.
  return "." + std::string(name.substr(0, kTempStemLimit)) + "." + lower_hex(tag) + ".tmp";
}

bool is_temp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kHex = 16;
  // "." + at least one byte + "." + hex + ".tmp"
  if (name.size() < 1 + 1 + 1 + kHex + kSuffix.size() || name.front() != '.') return false;
  if (name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  // For ".a.0123456789abcdef.tmp", rest has 19 bytes, the hex digits are its last 16, and the byte
  // before them must be '.'.
  std::string_view hex = rest.substr(rest.size() - kHex);
  if (rest[rest.size() - kHex - 1] != '.') return false;
  // The stem is rest minus the digits and both dots; in the example, 19 - 16 - 1 - 1 gives 1, and
  // more than 200 cannot come from temp_name_for.
  if (rest.size() - kHex - 1 - 1 > kTempStemLimit) return false;
  return is_lower_hex(hex);
}

void write_replace(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  // The temporary file sits in the target's folder, so the rename stays on one file system; unlike
  // write_replace_at, the folder itself is not flushed here.
  StagedFile staged(target.parent_path() / temp_name_for(target.filename().native()), bytes, mode);
  staged.rename_to(target);
}

void write_replace_at(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
  StagedFile staged(dir, temp_name_for(name), bytes, mode);
  staged.rename_at(dir, name);
  // Flushing the folder makes the renamed entry itself survive a crash.
  if (::fsync(dir) != 0) throw Error::system(errno, name);
}

void write_truncate_flush(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // There is no staging here: `mode` applies only when the file is created, and a crash after the
  // truncation can leave a short file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw Error::system(errno, path);
  write_and_flush(fd, bytes, path);
}

std::string read_file(const std::filesystem::path& path) {
  return read_opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
}

std::string read_file_at(int dir, const std::string& name) {
  // O_NOFOLLOW refuses a symbolic link at `name`.
  return read_opened(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW), name);
}

}  // namespace common
