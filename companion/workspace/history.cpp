/*
 * Serves the snapshot and undo routes of file history. Each request is first resolved by target
 * into two things held open: the file through its folder, and the history folder. Every later
 * read, write and removal goes through those descriptors with the *at calls. Snapshot compares the
 * file with its newest copy, writes a new copy under a stamp past the newest, then prunes the
 * copies to kKeep. Undo walks the copies from the newest down, restores the first one that differs
 * from the file, and keeps the replaced content as an undone copy. Both list copies with
 * copies_in, which parses each stamp as a 128-bit number and sorts them oldest first.
 */
#include "companion/workspace/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "companion/workspace/files.h"
#include "companion/workspace/handoff.h"
#include "companion/workspace/video.h"

namespace companion::history {
namespace {

using common::write_all;

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;
using Stamp = unsigned __int128;

// Empty input, any non-digit, or a value above 2^128-1 gives nullopt. Overflow is tested before
// the multiply: value*10+d fits exactly when value <= (max-d)/10. Leading zeros are accepted, so
// "007" parses as 7.
std::optional<Stamp> parse_stamp(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  Stamp value = 0;
  const Stamp max = ~Stamp{0};
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Digits are produced lowest first and inserted at the front, so 1234 builds "4", "34", "234",
// "1234". The do-while makes 0 come out as "0" rather than as an empty string.
std::string stamp_text(Stamp value) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return out;
}

// A clock before the epoch gives 0 rather than a wrapped value, since Stamp is unsigned. For
// example, 12 s and 345678901 ns give 12345.
Stamp now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<Stamp>(ts.tv_sec) * 1000 + static_cast<Stamp>(ts.tv_nsec / 1'000'000);
}

// Writes "<key>.<stamp><suffix>" into the history folder with the first stamp from `stamp` on whose
// name is free: two copies taken within one millisecond must not overwrite each other.
// Writes "<key>.<stamp><suffix>" into the open history folder with the first stamp from `stamp` on
// whose name is free: two copies taken within one millisecond must not overwrite each other.
void write_copy(int folder, const std::string& key, const char* suffix, std::string_view content,
                Stamp stamp) {
  // O_EXCL makes a taken name fail with EEXIST, so the loop moves on to the next stamp, and
  // O_NOFOLLOW refuses a link planted under the name. With 100 and 101 taken, a call from 100
  // writes at 102.
  for (;; ++stamp) {
    std::string name = key + "." + stamp_text(stamp) + suffix;
    common::UniqueFd fd(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno == EEXIST) continue;
    if (!fd) throw Error::system(errno, name);
    bool written = write_all(fd.get(), content);
    int err = errno;
    // A failed close counts as a failed write. The write's own errno is kept when the write failed
    // first.
    if (!fd.close() && written) {
      written = false;
      err = errno;
    }
    // A partial copy is unlinked before throwing, so undo does not meet it as a version.
    if (!written) {
      ::unlinkat(folder, name.c_str(), 0);
      throw Error::system(err, name);
    }
    return;
  }
}

// The copy is read by its file name relative to the held history folder, not by its full path.
std::string read_copy(const Target& t, const Copy& copy) {
  return common::read_file_at(t.folder_fd.get(), copy.path.filename());
}

void remove_copy(const Target& t, const Copy& copy) {
  ::unlinkat(t.folder_fd.get(), copy.path.filename().c_str(), 0);  // a failed removal is harmless
}

// When the file equals the newest copy, the reply is saved=false with the current count, so
// repeated snapshots of unchanged content add nothing. An unreadable newest copy counts as
// different. After writing, the folder is listed again and the oldest excess copies are removed:
// with 21 copies and kKeep 20, only kept[0] goes.
json snapshot(const fs::path& root, const json& body) {
  Target t = target(root, body);
  std::vector<Copy> list = copies_in(t.folder_fd.get(), t.folder, t.key);
  std::string content = common::read_file_at(t.at.folder.get(), t.at.name);
  if (!list.empty()) {
    try {
      if (read_copy(t, list.back()) == content) return json{{"saved", false}, {"versions", list.size()}};
    } catch (const Error&) {
      // An unreadable newest copy counts as different.
    }
  }
  Stamp stamp = now_ms();
  // The stamp is at least one past the newest copy's, so the new copy sorts last even when the
  // clock is behind. For example, newest 500 and clock 480 give 501.
  if (!list.empty()) stamp = std::max(stamp, list.back().stamp + 1);
  write_copy(t.folder_fd.get(), t.key, "", content, stamp);

  std::vector<Copy> kept = copies_in(t.folder_fd.get(), t.folder, t.key);
  size_t excess = kept.size() > kKeep ? kept.size() - kKeep : 0;
  for (size_t i = 0; i < excess; ++i) remove_copy(t, kept[i]);
  return json{{"saved", true}, {"versions", std::min(kept.size(), kKeep)}};
}

// Copies equal to the current content are skipped. After the restore, the chosen copy and every
// newer one are removed. For example, copies A and B with the file holding B restore A and remove
// both. The undone copy's suffix is not digits, so copies_in never lists it.
json undo(const fs::path& root, const json& body) {
  Target t = target(root, body);
  std::string current = common::read_file_at(t.at.folder.get(), t.at.name);
  std::vector<Copy> list = copies_in(t.folder_fd.get(), t.folder, t.key);
  std::optional<size_t> chosen;
  for (size_t i = list.size(); i-- > 0;) {
    try {
      if (read_copy(t, list[i]) != current) {
        chosen = i;
        break;
      }
    } catch (const Error&) {
      // Unreadable copies are passed over.
    }
  }
  if (!chosen) throw Error("Nothing to undo: no earlier version of this file.");

  // This copy is written before the restore, so the replaced content survives a restore that
  // throws.
  write_copy(t.folder_fd.get(), t.key, ".undone", current, now_ms());
  std::string earlier = read_copy(t, list[*chosen]);
  // The permission bits are read here so that the replacement keeps the file's mode.
  struct stat st;
  if (::fstatat(t.at.folder.get(), t.at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw Error::system(errno, t.file);
  // A flushed temporary sibling renamed over the file: a crash leaves the old or the new content.
  common::write_replace_at(t.at.folder.get(), t.at.name, earlier, st.st_mode & 07777);
  for (size_t i = *chosen; i < list.size(); ++i) remove_copy(t, list[i]);
  return json{{"restored", true}};
}

}  // namespace

// The query string is cut off before matching, so "/api/files/history/undo?path=x" still reaches
// undo; the path comes only from the body. Other methods and routes give nullopt.
RouteOutcome handle(const fs::path& root, std::string_view method, std::string_view path, const json& body) {
  if (method != "POST") return std::nullopt;
  std::string_view route = path.substr(0, path.find('?'));
  if (route == "/api/files/history/snapshot") return snapshot(root, body);
  if (route == "/api/files/history/undo") return undo(root, body);
  return std::nullopt;
}

// The body must be an object with a string "path". The fstatat without following links refuses
// anything but a regular file at the anchored name. The history folder is opened, and created,
// only after the file checks pass.
Target target(const fs::path& root, const json& body) {
  auto member = body.is_object() ? body.find("path") : body.end();
  if (!body.is_object() || member == body.end() || !member->is_string()) throw Error("path required");
  Target t;
  t.file = files::resolve(root, member->get<std::string>(), false);
  t.at = files::anchor(root, t.file, "not a file");
  struct stat st;
  if (::fstatat(t.at.folder.get(), t.at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    throw Error("not a file");
  if (!t.file.has_filename()) throw Error("bad name");
  t.bare_name = common::utf8_lossy(t.file.filename().native());
  t.key = key_for(root, t.file);
  t.folder_fd = open_folder(root);
  t.folder = root / "inbox" / ".history";
  return t;
}

common::UniqueFd open_folder(const fs::path& root) {
  return handoff::make_folders(root, {"inbox", ".history"}, "history folder is a link; refusing");
}

// Escaping '%' as well keeps keys distinct: "a/b" gives "a%2Fb", while a name spelled "a%2Fb"
// gives "a%252Fb".
std::string key_of(const fs::path& relative) {
  std::string key;
  for (char c : common::utf8_lossy(relative.native())) {
    if (c == '%')
      key += "%25";
    else if (c == '/')
      key += "%2F";
    else if (c == '\\')
      key += "%5C";
    else
      key += c;
  }
  return key;
}

// For example, root "/ws/" and file "/ws/docs/f.txt" give base "/ws" and rest "/docs/f.txt", then
// "docs/f.txt". A lone "/" root is kept whole.
std::string key_for(const fs::path& root, const fs::path& file) {
  // The resolved path begins with the root exactly as given; what follows is the relative path.
  std::string base = root.native();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string rest = file.native().substr(base.size());
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return key_of(rest);
}

std::vector<Copy> copies(const fs::path& folder, std::string_view prefix) {
  // by-path: only tests list a folder by its path, one they made; requests use copies_in.
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw Error::system(errno, folder);
  return copies_in(dir.get(), folder, prefix);
}

// A name must be longer than the prefix plus its dot, so "k." and "k" are dropped, and "kk.5"
// fails the prefix check for "k". Names such as "k.1.undone" fail parse_stamp. The stable sort
// orders on the stamp alone.
std::vector<Copy> copies_in(int dir, const fs::path& folder, std::string_view prefix) {
  // The stream gets a descriptor of its own; `dir` stays the caller's.
  int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  // `own` is closed here only when fdopendir failed; once fdopendir succeeds, closedir closes it.
  if (d == nullptr) {
    int err = errno;
    if (own >= 0) ::close(own);
    throw Error::system(err, folder);
  }
  std::vector<Copy> out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix ||
        name[prefix.size()] != '.')
      continue;
    if (auto stamp = parse_stamp(name.substr(prefix.size() + 1))) out.push_back({folder / name, *stamp});
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(), [](const Copy& a, const Copy& b) { return a.stamp < b.stamp; });
  return out;
}

}  // namespace companion::history
