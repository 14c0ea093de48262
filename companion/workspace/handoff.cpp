#include "companion/workspace/handoff.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "common/uuid.h"

namespace companion::handoff {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::UniqueFd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// by-path: a temporary run folder is made in the system's temporary folder, never in the
// workspace, and nobody else may change a folder of mode 0700 there.
RunFolder RunFolder::temporary() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/quarn-run-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw Error::system(errno, pattern);  // by-path: see above
  UniqueFd fd(::open(pattern.c_str(), kFolderFlags));                             // by-path: see above
  if (!fd) {
    int err = errno;
    ::rmdir(pattern.c_str());  // by-path: see above
    throw Error::system(err, pattern);
  }
  return RunFolder(UniqueFd(), pattern, std::move(fd), pattern);
}

RunFolder RunFolder::inside(int parent, std::string_view prefix) {
  UniqueFd own(::openat(parent, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!own) throw Error::system(errno);
  std::string name = "." + std::string(prefix) + "-" + common::uuid_v4();
  if (::mkdirat(own.get(), name.c_str(), 0700) != 0) throw Error::system(errno, name);
  UniqueFd fd(::openat(own.get(), name.c_str(), kFolderFlags));
  if (!fd) {
    int err = errno;
    ::unlinkat(own.get(), name.c_str(), AT_REMOVEDIR);
    throw Error::system(err, name);
  }
  std::string path = descriptor_path(fd.get());
  return RunFolder(std::move(own), std::move(name), std::move(fd), std::move(path));
}

RunFolder::~RunFolder() {
  if (!fd_) return;  // moved from
  // Only files and links are ever made in here; each goes by its name in the open folder.
  std::vector<std::string> names;
  UniqueFd listing(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (DIR* d = listing ? ::fdopendir(listing.get()) : nullptr) {
    listing.release();
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
  }
  for (const auto& name : names) ::unlinkat(fd_.get(), name.c_str(), 0);
  if (parent_)
    ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
  else
    ::rmdir(name_.c_str());  // by-path: a temporary run folder, outside the workspace
}

std::string RunFolder::link_to_descriptor(const std::string& name, int file) const {
  if (::symlinkat(descriptor_path(file).c_str(), fd_.get(), name.c_str()) != 0)
    throw Error::system(errno, name);
  return path_of(name);
}

namespace {

// Walks down `names` from `root`, making each missing one with `mode` when there is one.
UniqueFd walk_folders(const fs::path& root, std::initializer_list<const char*> names,
                      const char* link_refusal, std::optional<mode_t> mode) {
  // The root is where every walk starts: the one name given by path.
  UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw Error::system(errno, root);
  for (const char* name : names) {
    if (mode && ::mkdirat(dir.get(), name, *mode) != 0 && errno != EEXIST) throw Error::system(errno, name);
    UniqueFd next(::openat(dir.get(), name, kFolderFlags));
    if (!next) {
      const int err = errno;
      // A link at the name fails with ELOOP, or with ENOTDIR since O_DIRECTORY is checked first.
      // A folder found there now was swapped back meanwhile, so it was no folder when opened.
      struct stat st;
      bool swapped = ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     (S_ISLNK(st.st_mode) || (err == ENOTDIR && S_ISDIR(st.st_mode)));
      if (err == ELOOP || swapped) throw Error(link_refusal);
      if (!mode && err == ENOENT) return {};
      throw Error::system(err, name);
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

UniqueFd make_folders(const fs::path& root, std::initializer_list<const char*> names,
                      const char* link_refusal, mode_t mode) {
  return walk_folders(root, names, link_refusal, mode);
}

UniqueFd find_folders(const fs::path& root, std::initializer_list<const char*> names,
                      const char* link_refusal) {
  return walk_folders(root, names, link_refusal, std::nullopt);
}

void copy_contents(int from, int to) {
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(from, &offset, to, nullptr, 1 << 30, 0);
    if (n == 0) return;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (offset == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    throw Error::system(errno);
  }
  // A file system pair that cannot copy in the kernel: through a buffer.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::pread(from, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::system(errno);
    if (n == 0) return;
    offset += n;
    if (!common::write_all(to, std::string_view(buf.data(), static_cast<size_t>(n))))
      throw Error::system(errno);
  }
}

}  // namespace companion::handoff
