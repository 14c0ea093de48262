#include "companion/workspace/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "companion/workspace/files.h"

namespace companion::upload {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::UniqueFd;
using nlohmann::json;

// A state file is a few hundred bytes; anything far larger is no state of ours.
constexpr size_t kMaxStateBytes = 65536;

struct PartState {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
  uint64_t received = 0;
  // The SHA-256 of the first `received` bytes so far (common::Sha256::saved_state), so that finish
  // need not read the whole file again, and the data file's stamp when it was saved. Both empty in
  // the state files of begin and of older versions; finish then hashes the whole file.
  std::string hash_state;
  std::string data_stamp;
};

// Ids arrive in either case; the file system is case-sensitive, so files are named in lower case.
std::string checked_id(std::string_view id, const char* message) {
  if (id.size() != 16 || !std::all_of(id.begin(), id.end(), common::is_hex_digit)) throw Error(message);
  return common::ascii_lower(id);
}

std::string state_name(const std::string& id) { return ".part-" + id + ".json"; }
std::string data_name(const std::string& id) { return ".part-" + id; }

// The inbox, opened below the root without following a link, so that every later step works in the
// folder that was checked even when the name is replaced meanwhile. Empty when there is no inbox.
// Any failure but absence (out of descriptors, no right to look) throws the system's text.
UniqueFd open_inbox(const fs::path& root) {
  auto absent = [](int err) { return err == ENOENT || err == ENOTDIR; };
  UniqueFd dir = files::open_root(root);
  if (!dir && absent(errno)) return {};
  if (!dir) throw Error::system(errno);
  UniqueFd inbox(::openat(dir.get(), "inbox", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (inbox) return inbox;
  int err = errno;
  if (!absent(err) && err != ELOOP) throw Error::system(err);
  struct stat st;
  if (::fstatat(dir.get(), "inbox", &st, 0) != 0) return {};  // a dangling link counts as absent
  if (::fstatat(dir.get(), "inbox", &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error("Cannot stat inbox.");
  if (S_ISLNK(st.st_mode)) throw Error("Inbox is a symlink.");
  if (err == ENOTDIR) return {};
  throw Error("Cannot stat inbox.");
}

UniqueFd existing_inbox(const fs::path& root, const char* missing) {
  UniqueFd inbox = open_inbox(root);
  if (!inbox) throw Error(missing);
  return inbox;
}

std::string system_text(int errnum) { return std::strerror(errnum); }

// The record in its own field order; the hash members follow only when there is a hash.
std::string state_text(const PartState& s) {
  std::string hash;
  if (!s.hash_state.empty())
    hash = fmt::format(R"(,"hash_state":{},"data_stamp":{})", common::json_quote(s.hash_state),
                       common::json_quote(s.data_stamp));
  return fmt::format(R"({{"name":{},"size":{},"sha256":{},"received":{}{}}})", common::json_quote(s.name),
                     s.size, common::json_quote(s.sha256), s.received, hash);
}

// What changes whenever anyone writes to, truncates or replaces the data file: its identity, size
// and change time. A saved hash goes on only over a file whose stamp is still the one saved with it.
std::string stamp(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return fmt::format("{}:{}:{}:{}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec);
}

// `hash` goes on from the state's saved hash when the data file is still as that hash left it.
bool resume_saved(common::Sha256& hash, const PartState& s, int fd) {
  if (s.hash_state.empty() || s.data_stamp.empty() || stamp(fd) != s.data_stamp) return false;
  return hash.resume(s.hash_state);
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

PartState load(int inbox, const std::string& id) {
  UniqueFd fd(::openat(inbox, state_name(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw files::lookup_failure("Upload id not found.", errno);
  std::optional<std::string> read = common::read_all(fd.get(), kMaxStateBytes);
  if (!read) throw Error("Bad state file: " + system_text(errno));
  std::string text = std::move(*read);
  json value;
  try {
    value = common::parse_json(text);
  } catch (const Error& e) {
    throw Error("Bad state file: " + e.message());
  }
  auto field = [&](const char* name, auto check) -> const json& {
    if (!value.is_object() || !value.contains(name) || !check(value[name]))
      throw Error(fmt::format("Bad state file: missing or invalid field `{}`", name));
    return value[name];
  };
  auto is_string = [](const json& v) { return v.is_string(); };
  auto is_unsigned = [](const json& v) { return v.is_number_unsigned(); };
  PartState s;
  s.name = field("name", is_string).get<std::string>();
  s.size = field("size", is_unsigned).get<uint64_t>();
  s.sha256 = field("sha256", is_string).get<std::string>();
  s.received = field("received", is_unsigned).get<uint64_t>();
  // Optional: without them (or with anything odd in them) finish reads the whole file.
  auto optional_text = [&](const char* name) {
    auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.hash_state = optional_text("hash_state");
  s.data_stamp = optional_text("data_stamp");
  // Finish moves the data to this name, so it must stay one name inside the inbox.
  if (!plain_name(s.name)) throw Error("Bad state file: the name is not a plain file name");
  return s;
}

// Replaces the state through a flushed temporary sibling, so a crash leaves the old or the new.
void save(int inbox, const std::string& id, const PartState& s) {
  try {
    common::write_replace_at(inbox, state_name(id), state_text(s));
  } catch (const Error& e) {
    throw Error("Write state: " + e.message());
  }
}

struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};

NameParts split_name(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string numbered(const NameParts& parts, uint64_t n) {
  return parts.extension ? fmt::format("{} ({}).{}", parts.stem, n, *parts.extension)
                         : fmt::format("{} ({})", parts.stem, n);
}

bool taken(int inbox, const std::string& name) {
  struct stat st;
  return ::fstatat(inbox, name.c_str(), &st, 0) == 0;
}

// The name itself when it is free, else the first free "stem (n).ext" for n = 2, 3, ...
std::string free_name(int inbox, const std::string& name) {
  if (!taken(inbox, name)) return name;
  NameParts parts = split_name(name);
  if (parts.stem.empty()) throw Error("Invalid filename.");
  for (uint64_t n = 2;; ++n) {
    std::string next = numbered(parts, n);
    if (!taken(inbox, next)) return next;
  }
}

uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Moves `from` to `to` unless `to` exists. Returns 0 or the errno (EEXIST when the name is taken).
int move_no_replace(int inbox, const std::string& from, const std::string& to) {
  if (::renameat2(inbox, from.c_str(), inbox, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link never replaces either.
  if (::linkat(inbox, from.c_str(), inbox, to.c_str(), 0) != 0) return errno;
  ::unlinkat(inbox, from.c_str(), 0);
  return 0;
}

// Publishes the data under `name`, or under the next free numbered name when it was taken after
// begin: a reserved "a (2).txt" goes on with "a (3).txt".
std::string publish(int inbox, const std::string& data, const std::string& name) {
  int err = move_no_replace(inbox, data, name);
  if (err == 0) return name;
  NameParts parts = split_name(name);
  uint64_t n = 2;
  if (size_t open = parts.stem.rfind(" ("); open != std::string::npos && parts.stem.back() == ')') {
    std::string digits = parts.stem.substr(open + 2, parts.stem.size() - open - 3);
    if (!digits.empty() && digits.size() < 19 && digits[0] != '0' &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      uint64_t k = std::stoull(digits);
      if (k >= 2) {
        parts.stem.resize(open);
        n = k + 1;
      }
    }
  }
  for (; err == EEXIST; ++n) {
    std::string next = numbered(parts, n);
    err = move_no_replace(inbox, data, next);
    if (err == 0) return next;
  }
  throw Error("Rename failed: " + system_text(err));
}

// SHA-256 of the data file in lowercase hexadecimal. The hash saved with the last chunk covers
// the start of the file when the file is as that chunk left it; only what follows is read (nothing,
// normally). Otherwise the whole file is read, in large blocks.
std::optional<std::string> file_sha256(int inbox, const std::string& name, const PartState& state) {
  UniqueFd fd(::openat(inbox, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  common::Sha256 hash;
  resume_saved(hash, state, fd.get());  // else a new hash, from the first byte
  uint64_t offset = hash.size();
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    offset += static_cast<uint64_t>(n);
  }
  return common::lower_hex(hash.finish());
}

// Whether a name the web app sent has a ".." among its names (split at '/' and '\\').
bool climbs(std::string_view name) {
  for (size_t at = 0; at <= name.size();) {
    size_t end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

// The id of an upload's state file name ".part-<16 hex>.json", or none.
std::optional<std::string_view> state_id(std::string_view name) {
  constexpr std::string_view kPrefix = ".part-";
  constexpr std::string_view kSuffix = ".json";
  if (name.size() != kPrefix.size() + 16 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view id = name.substr(kPrefix.size(), 16);
  if (!common::is_lower_hex(id)) return std::nullopt;
  return id;
}

// The ids of the uploads begun in `inbox` and neither finished nor aborted.
std::vector<std::string> upload_ids(int inbox) {
  UniqueFd dup(::openat(inbox, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dup) throw Error::system(errno);
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dup.get()), &::closedir);
  if (d == nullptr) throw Error::system(errno);
  dup.release();
  std::vector<std::string> ids;
  while (const dirent* e = ::readdir(d.get())) {
    if (auto id = state_id(e->d_name)) ids.emplace_back(*id);
  }
  return ids;
}

size_t open_uploads(int inbox) { return upload_ids(inbox).size(); }

}  // namespace

Sweep remove_abandoned(const fs::path& root, std::chrono::seconds min_age) {
  Sweep out;
  auto skip = [&](std::string failure) {
    if (out.failure.empty()) out.failure = std::move(failure);
  };
  try {
    UniqueFd inbox = open_inbox(root);
    if (!inbox) return out;
    std::vector<std::string> ids = upload_ids(inbox.get());
    const time_t cutoff = ::time(nullptr) - static_cast<time_t>(min_age.count());
    // Untouched: neither file changed since the cutoff (each chunk rewrites both).
    auto old = [&](const std::string& name) {
      struct stat st;
      return ::fstatat(inbox.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
             (S_ISREG(st.st_mode) && st.st_mtime < cutoff);
    };
    for (const std::string& id : ids) {
      if (!old(state_name(id)) || !old(data_name(id))) continue;
      if (::unlinkat(inbox.get(), state_name(id).c_str(), 0) != 0) {
        if (errno != ENOENT) skip("Remove state: " + system_text(errno));
        continue;
      }
      if (::unlinkat(inbox.get(), data_name(id).c_str(), 0) != 0 && errno != ENOENT)
        skip("Remove data: " + system_text(errno));
      ++out.removed;
    }
  } catch (const Error& e) {
    skip(e.message());
  } catch (const std::exception& e) {
    // Out of memory listing a huge inbox, say: the sweep is a courtesy and never stops its caller.
    skip(e.what());
  }
  return out;
}

bool is_temp_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".part-new-";
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() != kPrefix.size() + 16 + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(name.size() - kSuffix.size()) != kSuffix)
    return false;
  std::string_view hex = name.substr(kPrefix.size(), 16);
  return common::is_lower_hex(hex);
}

std::string begin(const fs::path& root, std::string_view name, uint64_t size, std::string_view sha256) {
  if (name.empty()) throw Error("Empty name refused.");
  if (sha256.size() != 64 || !std::all_of(sha256.begin(), sha256.end(), common::is_hex_digit))
    throw Error("A 64-character hex SHA-256 is required.");
  if (name.front() == '/') throw Error("Absolute path refused.");
  if (name.find('\0') != std::string_view::npos) throw Error("NUL byte in name.");
  if (climbs(name)) throw Error(files::kOutside);
  if (name.front() == '.') throw Error("Hidden names refused.");
  // Finish publishes into the inbox itself, so a name is one name: no sub-folders.
  if (name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find('/') != std::string_view::npos)
    throw Error("Unsafe name.");

  // The name is one plain name (checked above), so the held inbox is its folder.
  UniqueFd inbox = existing_inbox(root, "Inbox directory does not exist.");
  const long name_max = ::fpathconf(inbox.get(), _PC_NAME_MAX);
  const size_t longest = name_max > 0 ? static_cast<size_t>(name_max) : 255;
  if (name.size() > longest) throw Error(fmt::format("File name too long (at most {} bytes).", longest));
  struct statvfs fs_st {};
  if (::fstatvfs(inbox.get(), &fs_st) == 0) {
    const uint64_t available = static_cast<uint64_t>(fs_st.f_bavail) * fs_st.f_frsize;
    if (size > available)
      throw Error(fmt::format("Not enough free space in the workspace: the file needs {} bytes, {} are free.",
                              size, available));
  }
  // Counting and reserving go together, so that uploads begun at once cannot pass the bound.
  static std::mutex reserving;
  std::lock_guard lock(reserving);
  if (open_uploads(inbox.get()) >= kMaxOpenUploads)
    throw Error(
        fmt::format("Too many unfinished uploads (at most {}). Finish or abort one first.", kMaxOpenUploads));
  std::string target = free_name(inbox.get(), std::string(name));
  if (target.size() > longest) throw Error(fmt::format("File name too long (at most {} bytes).", longest));

  PartState state{common::utf8_lossy(target), size, std::string(sha256), 0, {}, {}};
  std::string text = state_text(state);
  std::array<uint8_t, 8> tag{};
  common::random_bytes(tag.data(), tag.size());
  std::optional<common::StagedFile> staged;
  try {
    staged.emplace(inbox.get(), ".part-new-" + common::lower_hex(tag) + ".tmp", text, 0644);
  } catch (const Error& e) {
    throw Error("Write state: " + e.message());
  }
  // The state is published by a hard link, which never replaces: an id that is taken (two begins
  // in one nanosecond, or a clock set back) moves on to the next.
  std::string id;
  for (uint64_t value = now_ns();; ++value) {
    id = fmt::format("{:016x}", value);
    int err = staged->link_at(inbox.get(), state_name(id));
    if (err == 0) break;
    if (err != EEXIST) throw Error("Write state: " + system_text(err));
  }
  staged.reset();

  UniqueFd data(::openat(inbox.get(), data_name(id).c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!data) throw Error("Create data: " + system_text(errno));
  data.reset();
  if (::fsync(inbox.get()) != 0) throw Error("Create data: " + system_text(errno));
  return id;
}

uint64_t chunk(const fs::path& root, std::string_view id_text, uint64_t offset, std::string_view bytes) {
  std::string id = checked_id(id_text, "Invalid id (need 16 hex chars).");
  UniqueFd inbox = existing_inbox(root, "Upload id not found.");
  PartState state = load(inbox.get(), id);
  if (offset != state.received)
    throw Error(fmt::format("Offset mismatch: expected {}, got {}.", state.received, offset));
  if (bytes.size() > kMaxChunk) throw Error("Chunk too large (max 8 MiB).");

  UniqueFd data(::openat(inbox.get(), data_name(id).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!data) throw Error("Open data: " + system_text(errno));
  const int fd = data.get();
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOffset - bytes.size()) throw Error("Seek: " + system_text(EINVAL));
  // The chunk is hashed here, while it is in memory, onto the hash of all before it: at offset 0 a
  // new hash, later the saved one if the file is as the last chunk left it. Without one the
  // upload goes on unhashed, and finish reads the whole file.
  common::Sha256 hash;
  const bool hashing = offset == 0 || resume_saved(hash, state, fd);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("Write: " + system_text(errno));
    done += static_cast<size_t>(n);
  }
  state.hash_state.clear();
  state.data_stamp.clear();
  if (hashing && hash.size() == offset) {
    hash.update(bytes);
    state.data_stamp = stamp(fd);  // the write has set the change time; the flush does not
    if (!state.data_stamp.empty()) state.hash_state = hash.saved_state();
  }
  state.received = offset + bytes.size();

  if (::fsync(fd) != 0) throw Error("Sync: " + system_text(errno));
  save(inbox.get(), id, state);
  return state.received;
}

uint64_t status(const fs::path& root, std::string_view id_text) {
  std::string id = checked_id(id_text, "Invalid id.");
  return load(existing_inbox(root, "Upload id not found.").get(), id).received;
}

std::string finish(const fs::path& root, std::string_view id_text) {
  std::string id = checked_id(id_text, "Invalid id.");
  UniqueFd inbox = existing_inbox(root, "Upload id not found.");
  PartState state = load(inbox.get(), id);
  std::string data = data_name(id);
  struct stat st;
  if (::fstatat(inbox.get(), data.c_str(), &st, 0) != 0)
    throw files::lookup_failure("Data file missing.", errno);
  uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length != state.size)
    throw Error(fmt::format("Size mismatch: expected {}, got {}.", state.size, length));
  std::optional<std::string> digest = file_sha256(inbox.get(), data, state);
  if (!digest) throw Error("sha256sum failed.");
  if (common::ascii_lower(state.sha256) != *digest)
    throw Error(fmt::format("SHA256 mismatch: expected {}, got {}.", state.sha256, *digest));

  std::string name = publish(inbox.get(), data, state.name);
  // The file is in place; a folder that cannot be flushed is no reason to report a failure.
  ::fsync(inbox.get());
  if (::unlinkat(inbox.get(), state_name(id).c_str(), 0) != 0 && errno != ENOENT)
    throw Error("Remove state: " + system_text(errno));
  return "inbox/" + name;
}

void abort(const fs::path& root, std::string_view id_text) {
  std::string id = checked_id(id_text, "Invalid id.");
  UniqueFd inbox = open_inbox(root);
  if (!inbox) return;  // no inbox, no upload: nothing to remove
  if (::unlinkat(inbox.get(), state_name(id).c_str(), 0) != 0 && errno != ENOENT)
    throw Error("Remove state: " + system_text(errno));
  if (::unlinkat(inbox.get(), data_name(id).c_str(), 0) != 0 && errno != ENOENT)
    throw Error("Remove data: " + system_text(errno));
}

}  // namespace companion::upload
