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
#include "common/utf8.h"
#include "companion/core/platform.h"

namespace companion::upload {
namespace {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

struct PartState {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
  uint64_t received = 0;
};

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Ids arrive in either case; the file system is case-sensitive, so files are named in lower case.
std::string checked_id(std::string_view id, const char* message) {
  if (id.size() != 16 || !std::all_of(id.begin(), id.end(), hex_digit)) throw Error(message);
  return lower(id);
}

fs::path inbox_of(const fs::path& root) { return root / "inbox"; }
fs::path state_path(const fs::path& inbox, const std::string& id) {
  return inbox / (".part-" + id + ".json");
}
fs::path data_path(const fs::path& inbox, const std::string& id) { return inbox / (".part-" + id); }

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

PartState load(const fs::path& inbox, const std::string& id) {
  std::string text;
  try {
    text = common::read_file(state_path(inbox, id));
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
void save(const fs::path& inbox, const std::string& id, const PartState& s) {
  try {
    common::write_replace(state_path(inbox, id), state_text(s));
    common::sync_directory(inbox);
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

bool taken(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The target itself when it is free, else the first free "stem (n).ext" for n = 2, 3, ...
fs::path free_name(const fs::path& target) {
  if (!taken(target)) return target;
  NameParts parts = split_name(target.filename().string());
  if (parts.stem.empty()) throw Error("Invalid filename.");
  for (uint64_t n = 2;; ++n) {
    fs::path next = target.parent_path() / numbered(parts, n);
    if (!taken(next)) return next;
  }
}

uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Moves `from` to `to` unless `to` exists. Returns 0 or the errno (EEXIST when the name is taken).
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Publishes the data under `name`, or under the next free numbered name when it was taken after
// begin: a reserved "a (2).txt" goes on with "a (3).txt".
std::string publish(const fs::path& inbox, const fs::path& data, const std::string& name) {
  int err = move_no_replace(data, inbox / name);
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
    err = move_no_replace(data, inbox / next);
    if (err == 0) return next;
  }
  throw Error("Rename failed: " + system_text(err));
}

// SHA-256 of a whole file in lowercase hexadecimal, read in large blocks.
std::optional<std::string> file_sha256(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

std::string begin(const fs::path& root, std::string_view name, uint64_t size, std::string_view sha256) {
  if (name.empty()) throw Error("Empty name refused.");
  if (sha256.size() != 64 || !std::all_of(sha256.begin(), sha256.end(), hex_digit))
    throw Error("A 64-character hex SHA-256 is required.");
  if (name.front() == '/') throw Error("Absolute path refused.");
  if (name.find('\0') != std::string_view::npos) throw Error("NUL byte in name.");
  if (name.front() == '.') throw Error("Hidden names refused.");
  // Finish publishes into the inbox itself, so a name is one name: no sub-folders.
  if (name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find('/') != std::string_view::npos)
    throw Error("Unsafe name.");

  fs::path inbox = inbox_of(root);
  struct stat st;
  if (::stat(inbox.c_str(), &st) != 0) throw Error("Inbox directory does not exist.");
  if (::lstat(inbox.c_str(), &st) != 0) throw Error("Cannot stat inbox.");
  if (S_ISLNK(st.st_mode)) throw Error("Inbox is a symlink.");
  std::error_code ec;
  fs::path canonical_inbox = fs::canonical(inbox, ec);
  if (ec) throw Error("Cannot canonicalize inbox.");
  fs::path candidate = inbox / std::string(name);
  fs::path parent = fs::canonical(candidate.parent_path(), ec);
  if (ec) throw Error("Parent directory does not exist.");
  if (!platform::path_inside(parent, canonical_inbox)) throw Error("Path resolves outside inbox.");
  if (!candidate.has_filename()) throw Error("Invalid filename.");
  fs::path target = free_name(parent / candidate.filename());

  PartState state{common::utf8_lossy(target.filename().string()), size, std::string(sha256), 0};
  std::string text = state_text(state);
  std::array<uint8_t, 8> tag{};
  common::random_bytes(tag.data(), tag.size());
  std::optional<common::StagedFile> staged;
  try {
    staged.emplace(inbox / (".part-new-" + common::lower_hex(tag) + ".tmp"), text, 0644);
  } catch (const Error& e) {
    throw Error("Write state: " + e.message());
  }
  // The state is published by a hard link, which never replaces: an id that is taken (two begins
  // in one nanosecond, or a clock set back) moves on to the next.
  std::string id;
  for (uint64_t value = now_ns();; ++value) {
    id = fmt::format("{:016x}", value);
    int err = staged->link_to(state_path(inbox, id));
    if (err == 0) break;
    if (err != EEXIST) throw Error("Write state: " + system_text(err));
  }
  staged.reset();

  fs::path data = data_path(inbox, id);
  int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw Error("Create data: " + system_text(errno));
  ::close(fd);
  try {
    common::sync_directory(inbox);
  } catch (const Error& e) {
    throw Error("Create data: " + e.message());
  }
  return id;
}

uint64_t chunk(const fs::path& root, std::string_view id_text, uint64_t offset, std::string_view bytes) {
  std::string id = checked_id(id_text, "Invalid id (need 16 hex chars).");
  fs::path inbox = inbox_of(root);
  PartState state = load(inbox, id);
  if (offset != state.received)
    throw Error(fmt::format("Offset mismatch: expected {}, got {}.", state.received, offset));
  if (bytes.size() > kMaxChunk) throw Error("Chunk too large (max 8 MiB).");

  fs::path data = data_path(inbox, id);
  int fd = ::open(data.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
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
  save(inbox, id, state);
  return state.received;
}

uint64_t status(const fs::path& root, std::string_view id_text) {
  std::string id = checked_id(id_text, "Invalid id.");
  return load(inbox_of(root), id).received;
}

std::string finish(const fs::path& root, std::string_view id_text) {
  std::string id = checked_id(id_text, "Invalid id.");
  fs::path inbox = inbox_of(root);
  PartState state = load(inbox, id);
  fs::path data = data_path(inbox, id);
  struct stat st;
  if (::stat(data.c_str(), &st) != 0) throw Error("Data file missing.");
  uint64_t length = static_cast<uint64_t>(st.st_size);
  if (length != state.size)
    throw Error(fmt::format("Size mismatch: expected {}, got {}.", state.size, length));
  std::optional<std::string> digest = file_sha256(data);
  if (!digest) throw Error("sha256sum failed.");
  if (lower(state.sha256) != *digest)
    throw Error(fmt::format("SHA256 mismatch: expected {}, got {}.", state.sha256, *digest));

  std::string name = publish(inbox, data, state.name);
  try {
    common::sync_directory(inbox);
  } catch (const Error&) {
    // The file is in place; a folder that cannot be flushed is no reason to report a failure.
  }
  if (::unlink(state_path(inbox, id).c_str()) != 0 && errno != ENOENT)
    throw Error("Remove state: " + system_text(errno));
  return "inbox/" + name;
}

void abort(const fs::path& root, std::string_view id_text) {
  std::string id = checked_id(id_text, "Invalid id.");
  fs::path inbox = inbox_of(root);
  if (::unlink(state_path(inbox, id).c_str()) != 0 && errno != ENOENT)
    throw Error("Remove state: " + system_text(errno));
  if (::unlink(data_path(inbox, id).c_str()) != 0 && errno != ENOENT)
    throw Error("Remove data: " + system_text(errno));
}

}  // namespace companion::upload
