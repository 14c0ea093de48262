#include "companion/workspace/upload.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace companion::upload {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::UniqueFd;
using nlohmann::json;

struct PartState {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
  uint64_t received = 0;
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
UniqueFd open_inbox(const fs::path& root) {
  UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  UniqueFd inbox(::openat(dir.get(), "inbox", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (inbox) return inbox;
  int err = errno;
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

// The record in its own field order.
std::string state_text(const PartState& s) {
  return fmt::format(R"({{"name":{},"size":{},"sha256":{},"received":{}}})", common::json_quote(s.name),
                     s.size, common::json_quote(s.sha256), s.received);
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

PartState load(int inbox, const std::string& id) {
  std::string text;
  try {
    text = common::read_file_at(inbox, state_name(id));
  } catch (const Error&) {
    throw Error("Upload id not found.");
  }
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

// SHA-256 of a whole file in lowercase hexadecimal, read in large blocks.
std::optional<std::string> file_sha256(int inbox, const std::string& name) {
  int fd = ::openat(inbox, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  common::Sha256 hash;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return common::lower_hex(hash.finish());
}

}  // namespace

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
  if (name.front() == '.') throw Error("Hidden names refused.");
  // Finish publishes into the inbox itself, so a name is one name: no sub-folders.
  if (name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find('/') != std::string_view::npos)
    throw Error("Unsafe name.");

  // The name is one plain name (checked above), so the held inbox is its folder.
  UniqueFd inbox = existing_inbox(root, "Inbox directory does not exist.");
  std::string target = free_name(inbox.get(), std::string(name));

  PartState state{common::utf8_lossy(target), size, std::string(sha256), 0};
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

  int fd = ::openat(inbox.get(), data_name(id).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw Error("Open data: " + system_text(errno));
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOffset - bytes.size()) {
    ::close(fd);
    throw Error("Seek: " + system_text(EINVAL));
  }
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw Error("Write: " + system_text(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw Error("Sync: " + system_text(err));
  }
  ::close(fd);

  state.received = offset + bytes.size();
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
  if (::fstatat(inbox.get(), data.c_str(), &st, 0) != 0) throw Error("Data file missing.");
  uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length != state.size)
    throw Error(fmt::format("Size mismatch: expected {}, got {}.", state.size, length));
  std::optional<std::string> digest = file_sha256(inbox.get(), data);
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
