#include "companion/workspace/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "companion/core/platform.h"

namespace companion::files {
namespace {

using common::write_all;

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

constexpr off_t kTextLimit = 2'000'000;
constexpr size_t kListLimit = 2000;

constexpr const char* kOutside = "Path is outside this workspace.";

// Full Unicode lower-casing (root locale, so the final sigma rule applies but no Turkish dotless i).
std::string lower(std::string_view utf8) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Writes, flushes and closes `fd`; on failure removes `path` (a file this call created) first.
void fill_created(int fd, const fs::path& path, std::string_view content) {
  const char* failure = nullptr;
  if (!write_all(fd, content))
    failure = "File write failed.";
  else if (::fsync(fd) != 0)
    failure = "File could not be saved durably.";
  if (::close(fd) != 0 && failure == nullptr) failure = "File could not be saved durably.";
  if (failure != nullptr) {
    ::unlink(path.c_str());
    throw Error(failure);
  }
}

void create_new(const fs::path& path, std::string_view content) {
  // O_EXCL also refuses a dangling link, which would otherwise create its target elsewhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw Error("File cannot be written.");
  fill_created(fd, path, content);
}

void replace(const fs::path& path, std::string_view content) {
  struct stat st;
  bool existing = ::lstat(path.c_str(), &st) == 0;
  if (!existing && errno != ENOENT) throw Error("File cannot be written.");
  // The guard followed every link that leads somewhere, so a link here is dangling (or appeared
  // since); a folder or a device is no text file either.
  if (existing && !S_ISREG(st.st_mode)) throw Error("File cannot be written.");
  // Replacing by rename needs only a writable folder; a file we may not write stays as it is.
  if (existing && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    throw Error("File cannot be written.");

  std::array<uint8_t, 8> tag{};
  common::random_bytes(tag.data(), tag.size());
  fs::path temp =
      path.parent_path() / ("." + path.filename().string() + "." + common::lower_hex(tag) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw Error("File cannot be written.");
  // open() applies the umask; the replaced file keeps exactly the mode it had.
  if (existing && ::fchmod(fd, st.st_mode & 07777) != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw Error("File cannot be written.");
  }
  fill_created(fd, temp, content);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw Error("File cannot be written.");
  }
  try {
    common::sync_directory(path.parent_path());
  } catch (const Error&) {
    throw Error("File could not be saved durably.");
  }
}

}  // namespace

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
    if (ec) throw Error("File does not exist.");
  } else {
    if (!candidate.has_parent_path()) throw Error("Invalid path.");
    fs::path parent = fs::canonical(candidate.parent_path(), ec);
    if (ec) throw Error("Parent directory does not exist.");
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

json list(const fs::path& root, std::string_view rel) {
  fs::path dir = resolve(root, rel, false);
  // Owned, so that a throw while listing (a failed allocation) still closes it.
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (d == nullptr) throw Error("Directory cannot be opened.");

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
    std::string key = lower(name);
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
  fs::path path = resolve(root, rel, false);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw Error("File cannot be opened.");
  // Only regular files: a FIFO or a device would block the request or never end.
  if (!S_ISREG(st.st_mode) || st.st_size > kTextLimit) throw Error("Choose a text file smaller than 2 MB.");
  std::string content;
  try {
    content = common::read_file(path);
  } catch (const Error&) {
    throw Error("This file is not UTF-8 text.");
  }
  if (!common::is_valid_utf8(content)) throw Error("This file is not UTF-8 text.");
  return json{{"content", std::move(content)}, {"path", rel}};
}

json write(const fs::path& root, std::string_view rel, std::string_view content, bool overwrite) {
  if (content.size() > static_cast<size_t>(kTextLimit)) throw Error("Text files are limited to 2 MB.");
  fs::path path = resolve(root, rel, true);
  struct stat st;
  if (!overwrite && ::stat(path.c_str(), &st) == 0)
    throw Error("File already exists. Explicitly choose overwrite to replace it.");
  if (overwrite)
    replace(path, content);
  else
    create_new(path, content);
  return json{{"bytes", content.size()}, {"path", rel}};
}

}  // namespace companion::files
