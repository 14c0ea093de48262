#include "companion/workspace/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "companion/core/platform.h"
#include "companion/workspace/upload.h"

namespace companion::files {
namespace {

using common::UniqueFd;
using common::write_all;

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

constexpr off_t kTextLimit = 2'000'000;
constexpr size_t kListLimit = 2000;

// The names of `resolved` below `root`: plain names only, as the guard produced them.
std::vector<std::string> names_below(const fs::path& root, const fs::path& resolved) {
  std::vector<std::string> names;
  for (const auto& part : resolved.lexically_relative(root)) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") throw Error(kOutside);
    names.push_back(name);
  }
  return names;
}

// Opens `names` as folders one after another from the root, never following a link.
UniqueFd walk(const fs::path& root, const std::vector<std::string>& names, size_t count, int last_flags,
              const char* missing) {
  UniqueFd dir(::open(root.c_str(), (count == 0 ? last_flags : O_PATH) | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw lookup_failure(missing, errno);
  for (size_t i = 0; i < count; ++i) {
    int flags = (i + 1 == count ? last_flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(dir.get(), names[i].c_str(), flags));
    if (!next) {
      const int err = errno;
      // The guard saw no link here (it follows them all), so a link now is a swap since.
      struct stat st;
      bool link =
          ::fstatat(dir.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      if (link) throw Error(kOutside);
      throw lookup_failure(missing, err);
    }
    dir = std::move(next);
  }
  return dir;
}

// A step of a write that failed with `err`: the system's own text ("No space left on device",
// "Too many open files", "Permission denied", ...), or `step`'s text when there is no reason.
Error write_failure(const char* step, int err) { return err != 0 ? Error::system(err) : Error(step); }

// Writes `content` to a new temporary sibling of `name` in `dir`, flushed and closed, with `mode`
// (or the umask's choice of 0666 when absent). Returns its name.
std::string stage(int dir, const std::string& name, std::string_view content, std::optional<mode_t> mode) {
  std::string temp = common::temp_name_for(name);
  UniqueFd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) throw write_failure("File cannot be written.", errno);
  const char* failure = nullptr;
  errno = 0;
  if (mode && ::fchmod(fd.get(), *mode) != 0)
    failure = "File cannot be written.";
  else if (!write_all(fd.get(), content))
    failure = "File write failed.";
  else if (::fsync(fd.get()) != 0)
    failure = "File could not be saved durably.";
  int err = errno;
  if (!fd.close() && failure == nullptr) {
    failure = "File could not be saved durably.";
    err = errno;
  }
  if (failure != nullptr) {
    ::unlinkat(dir, temp.c_str(), 0);
    throw write_failure(failure, err);
  }
  return temp;
}

void sync_folder(int dir) {
  if (::fsync(dir) != 0) throw write_failure("File could not be saved durably.", errno);
}

void create_new(const Anchored& at, std::string_view content) {
  std::string temp = stage(at.folder.get(), at.name, content, std::nullopt);
  // A hard link never replaces: a file (or a dangling link) that appeared under the name since
  // the existence test stays as it is.
  int rc = ::linkat(at.folder.get(), temp.c_str(), at.folder.get(), at.name.c_str(), 0);
  const int err = errno;
  ::unlinkat(at.folder.get(), temp.c_str(), 0);
  if (rc != 0)
    throw err == EEXIST ? Error("File cannot be written.") : write_failure("File cannot be written.", err);
  sync_folder(at.folder.get());
}

void replace(const Anchored& at, std::string_view content) {
  int dir = at.folder.get();
  struct stat st;
  bool existing = ::fstatat(dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!existing && errno != ENOENT) throw write_failure("File cannot be written.", errno);
  // The guard followed every link that leads somewhere, so a link here is dangling (or appeared
  // since); a folder or a device is no text file either.
  if (existing && !S_ISREG(st.st_mode)) throw Error("File cannot be written.");
  // Replacing by rename needs only a writable folder; a file we may not write stays as it is.
  if (existing && ::faccessat(dir, at.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    throw write_failure("File cannot be written.", errno);
  // open() applies the umask; the replaced file keeps exactly the mode it had.
  std::optional<mode_t> mode;
  if (existing) mode = st.st_mode & 07777;
  std::string temp = stage(dir, at.name, content, mode);
  if (::renameat(dir, temp.c_str(), dir, at.name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    throw write_failure("File cannot be written.", err);
  }
  sync_folder(dir);
}

}  // namespace

Error lookup_failure(const char* absent, int err) {
  if (err == ENOENT || err == ENOTDIR) return Error(absent);
  return Error::system(err);
}

fs::path resolve(const fs::path& root, std::string_view rel, bool allow_missing) {
  fs::path relative{std::string(rel)};
  if (relative.has_root_directory()) throw Error(kOutside);
  if (rel.find('\0') != std::string_view::npos) throw Error("File does not exist.");
  fs::path candidate = root;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name == "..") throw Error(kOutside);
    // "." and the empty name after a trailing '/' add nothing.
    if (name.empty() || name == ".") continue;
    candidate /= part;
  }

  std::error_code ec;
  fs::path canonical;
  struct stat st;
  if (!allow_missing || ::stat(candidate.c_str(), &st) == 0) {
    canonical = fs::canonical(candidate, ec);
    if (ec) throw lookup_failure("File does not exist.", ec.value());
  } else {
    if (!candidate.has_parent_path()) throw Error("Invalid path.");
    fs::path parent = fs::canonical(candidate.parent_path(), ec);
    if (ec) throw lookup_failure("Parent directory does not exist.", ec.value());
    if (!candidate.has_filename()) throw Error("Invalid filename.");
    canonical = parent / candidate.filename();
  }

  fs::path canonical_root = fs::canonical(root, ec);
  if (ec || !platform::path_inside(canonical, canonical_root)) throw Error(kOutside);
  fs::path out = root;
  auto below = canonical.begin();
  std::advance(below, std::distance(canonical_root.begin(), canonical_root.end()));
  for (; below != canonical.end(); ++below) out /= *below;
  return out;
}

Anchored anchor(const fs::path& root, const fs::path& resolved, const char* missing) {
  std::vector<std::string> names = names_below(root, resolved);
  if (names.empty()) return {walk(root, names, 0, O_RDONLY, missing), "."};
  Anchored out{walk(root, names, names.size() - 1, O_RDONLY, missing), names.back()};
  return out;
}

UniqueFd open_folder(const fs::path& root, const fs::path& resolved, const char* missing) {
  std::vector<std::string> names = names_below(root, resolved);
  return walk(root, names, names.size(), O_RDONLY, missing);
}

UniqueFd open_root(const fs::path& root) {
  return UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd open_regular(const Anchored& at, struct stat& st) {
  if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  auto no_file = [] {
    errno = 0;
    return UniqueFd();
  };
  // Looked at before it is opened: opening a device or a FIFO can have effects of its own.
  if (!S_ISREG(st.st_mode)) return no_file();
  UniqueFd fd(::openat(at.folder.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  if (::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return no_file();  // swapped since the look
  return fd;
}

json list(const fs::path& root, std::string_view rel) {
  UniqueFd folder = open_folder(root, resolve(root, rel, false), "Directory cannot be opened.");
  // Owned, so that a throw while listing (a failed allocation) still closes it.
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(folder.get()), &::closedir);
  if (d == nullptr) throw Error("Directory cannot be opened.");
  folder.release();  // the stream owns it now

  struct Entry {
    std::string key;
    json value;
    bool directory;
  };
  std::vector<Entry> entries;
  size_t results = 0;
  while (results < kListLimit) {
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    ++results;
    // Linux enumeration carries no sizes, so each entry is looked at once, without following it.
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    bool directory = S_ISDIR(st.st_mode);
    std::string name = common::utf8_lossy(raw);
    std::string key = common::unicode_lower(name);
    entries.push_back({std::move(key),
                       json{{"name", std::move(name)},
                            {"directory", directory},
                            {"bytes", directory ? uint64_t{0} : static_cast<uint64_t>(st.st_size)},
                            {"symlink", S_ISLNK(st.st_mode)}},
                       directory});
  }

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.directory != b.directory) return a.directory;
    return a.key < b.key;
  });
  json out = json::array();
  for (auto& entry : entries) out.push_back(std::move(entry.value));
  return json{{"entries", std::move(out)}, {"path", rel}};
}

json read(const fs::path& root, std::string_view rel) {
  Anchored at = anchor(root, resolve(root, rel, false), "File cannot be opened.");
  struct stat st {};
  // Only regular files: a FIFO or a device would block the request or never end.
  UniqueFd fd = open_regular(at, st);
  if (!fd && errno != 0) throw lookup_failure("File cannot be opened.", errno);
  if (!fd || st.st_size > kTextLimit) throw Error("Choose a text file smaller than 2 MB.");
  std::optional<std::string> read = common::read_all(fd.get(), static_cast<size_t>(kTextLimit));
  if (!read) throw Error("This file is not UTF-8 text.");
  std::string content = std::move(*read);
  if (!common::is_valid_utf8(content)) throw Error("This file is not UTF-8 text.");
  return json{{"content", std::move(content)}, {"path", rel}};
}

json write(const fs::path& root, std::string_view rel, std::string_view content, bool overwrite) {
  if (content.size() > static_cast<size_t>(kTextLimit)) throw Error("Text files are limited to 2 MB.");
  Anchored at = anchor(root, resolve(root, rel, true), "Parent directory does not exist.");
  struct stat st;
  if (!overwrite && ::fstatat(at.folder.get(), at.name.c_str(), &st, 0) == 0)
    throw Error("File already exists. Explicitly choose overwrite to replace it.");
  if (overwrite)
    replace(at, content);
  else
    create_new(at, content);
  return json{{"bytes", content.size()}, {"path", rel}};
}

size_t remove_stale_temporaries(const fs::path& root, std::chrono::seconds min_age) {
  // Bounds a walk of a large workspace at connect start (a few seconds at most on a slow disk).
  constexpr size_t kEntryLimit = 200'000;
  constexpr size_t kDepthLimit = 64;
  const time_t cutoff = ::time(nullptr) - static_cast<time_t>(min_age.count());

  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat root_st;
  if (!top || ::fstat(top.get(), &root_st) != 0) return 0;
  struct Folder {
    DIR* stream;
    size_t depth;
  };
  std::vector<Folder> pending;
  if (DIR* d = ::fdopendir(top.get())) {
    top.release();
    pending.push_back({d, 0});
  }
  size_t seen = 0;
  size_t removed = 0;
  while (!pending.empty()) {
    Folder folder = pending.back();
    pending.pop_back();
    const int dir = ::dirfd(folder.stream);
    while (seen < kEntryLimit) {
      const dirent* e = ::readdir(folder.stream);
      if (e == nullptr) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ++seen;
      struct stat st;
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != root_st.st_dev) continue;
      if (S_ISDIR(st.st_mode)) {
        if (folder.depth + 1 >= kDepthLimit) continue;
        int fd = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (DIR* sub = ::fdopendir(fd))
          pending.push_back({sub, folder.depth + 1});
        else
          ::close(fd);
      } else if (S_ISREG(st.st_mode) && st.st_mtime < cutoff &&
                 (common::is_temp_name(name) || upload::is_temp_name(name))) {
        if (::unlinkat(dir, e->d_name, 0) == 0) ++removed;
      }
    }
    ::closedir(folder.stream);
  }
  return removed;
}

}  // namespace companion::files
