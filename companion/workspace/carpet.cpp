/*
 * Serves the byte-level file routes. `handle` strips the query to pick a route by method and exact
 * path, then passes the full path on so the route can read its own parameters. `range` and
 * `stat_route` send the relative path through `files::resolve` and `files::anchor`, so later
 * system calls work relative to an opened parent folder without following links. Query parameters
 * come from `query`, and body members from `s` and `n`; each throws "<name> required" for any
 * value of the wrong shape. The five upload routes check or decode their input here and hand the
 * work to the upload module, and the begin route first makes sure the inbox folder exists.
 */
#include "companion/workspace/carpet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/error.h"
#include "common/unique_fd.h"
#include "common/url.h"
#include "companion/workspace/files.h"
#include "companion/workspace/upload.h"

namespace companion::carpet {
namespace {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

// The most bytes one ranged read returns (512 KiB); a longer length is refused, not shortened.
constexpr uint64_t kMaxRange = 524'288;
// The most decoded bytes one upload chunk may carry (1 MiB); it is checked after base64 decoding,
// so the encoded text may be about a third longer.
constexpr uint64_t kMaxChunkData = 1'048'576;

// Decimal digits with one optional leading '+'; nothing else, and no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  // A '+' only reaches this point when the query wrote it as %2B, since form decoding turns a
  // plain '+' into a space.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Overflow test before multiplying: value * 10 + digit fits in 64 bits only while value <=
    // (UINT64_MAX - digit) / 10. For 18446744073709551616 the last step has value
    // 1844674407370955161 against a bound of 1844674407370955160, so it fails.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string required_query(std::string_view path, const char* name) {
  auto value = query(path, name);
  if (!value) throw Error(std::string(name) + " required");
  return *value;
}

// Absent and malformed values give the same message, so offset=-1, offset=1e3 and a missing offset
// all read "offset required".
uint64_t required_number(std::string_view path, const char* name) {
  auto value = query(path, name);
  auto number = value ? parse_unsigned(*value) : std::nullopt;
  if (!number) throw Error(std::string(name) + " required");
  return *number;
}

// The string member itself, for the 1.4 MB of a chunk's data that is only read.
const std::string& string_member(const json& body, std::string_view name) {
  if (body.is_object()) {
    auto it = body.find(std::string(name));
    // Returns a reference into `body`, so the caller must not keep it longer than `body` lives.
    if (it != body.end() && it->is_string()) return it->get_ref<const std::string&>();
  }
  throw Error(std::string(name) + " required");
}

json range(const fs::path& root, std::string_view request) {
  std::string rel = required_query(request, "path");
  uint64_t offset = required_number(request, "offset");
  uint64_t length = required_number(request, "length");
  if (length < 1 || length > kMaxRange) throw Error("length must be 1..=524288");
  // `resolve` rejects paths that leave the root, and `anchor` opens the parent folder without
  // following links, leaving only the last name to look up.
  files::Anchored at = files::anchor(root, files::resolve(root, rel, false), "File does not exist.");
  struct stat st {};
  common::UniqueFd fd = files::open_regular(at, st);
  // `open_regular` leaves errno at 0 when the entry exists but is not a regular file; that tells a
  // folder ("not a file") apart from a failed lookup.
  if (!fd && errno != 0) throw Error::system(errno);
  if (!fd) throw Error("not a file");
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // An offset equal to the size is allowed and yields empty data; only an offset past the end is
  // an error.
  if (offset > size) throw Error("offset past the end");

  // The bytes go into the reply as a binary value, which the reply frame's writer encodes as
  // base64 straight into the frame: no base64 string, no copy of the range.
  json::binary_t::container_type data(length);
  size_t got = 0;
  // `pread` may return fewer bytes than asked, so the loop reads until `length` is filled or end
  // of file (n == 0), retrying on EINTR. Example: offset 599990 with length 524288 on a
  // 600000-byte file stops after 10 bytes.
  while (got < length) {
    ssize_t n = ::pread(fd.get(), data.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::system(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Shrinks the buffer to what was really read, so a short file, or one truncated meanwhile, sends
  // no zero padding.
  data.resize(got);
  json reply = json::object();
  reply["data"] = json::binary(std::move(data));
  reply["size"] = size;
  reply["mtime_ms"] = mtime_ms(st.st_mtim);
  return reply;
}

json stat_route(const fs::path& root, std::string_view request) {
  std::string rel = required_query(request, "path");
  files::Anchored at = files::anchor(root, files::resolve(root, rel, false), "File does not exist.");
  struct stat st;
  // AT_SYMLINK_NOFOLLOW describes the entry itself; anything that is not a folder, a link or
  // device included, is reported as "file".
  if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error::system(errno);
  return json{{"path", rel},
              {"size", static_cast<uint64_t>(st.st_size)},
              {"mtime_ms", mtime_ms(st.st_mtim)},
              {"type", S_ISDIR(st.st_mode) ? "dir" : "file"}};
}

// The begin route makes sure the inbox is a real folder, creating it (that one level) when absent.
void prepare_inbox(const fs::path& root) {
  // O_PATH is enough for a descriptor used only as the base of fstatat and mkdirat.
  const common::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw files::lookup_failure("Could not create the inbox folder", errno);
  struct stat st;
  if (::fstatat(dir.get(), "inbox", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw Error("The inbox folder is a link; refusing.");
    if (!S_ISDIR(st.st_mode)) throw Error("inbox exists but is not a folder.");
    return;
  }
  // EEXIST is tolerated because the folder may appear between the check above and mkdirat.
  if (::mkdirat(dir.get(), "inbox", 0777) != 0 && errno != EEXIST)
    throw Error("Could not create the inbox folder", Error::system(errno, root / "inbox"));
}

json upload_route(const fs::path& root, std::string_view route, std::string_view request, const json& body) {
  // `handle` has already limited `route` to the upload paths of its method, so the final
  // fall-through is always abort.
  if (route == "/api/files/upload/begin") {
    prepare_inbox(root);
    std::string name = s(body, "name");
    uint64_t size = n(body, "size");
    std::string digest = s(body, "sha256");
    return json{{"id", upload::begin(root, name, size, digest)}};
  }
  if (route == "/api/files/upload/chunk") {
    // The data is decoded and its size checked before id and offset are read, so an oversized
    // chunk is refused even when those are missing.
    auto bytes = common::base64_decode(string_member(body, "data"));
    if (!bytes) throw Error("chunk data is not base64");
    if (bytes->size() > kMaxChunkData) throw Error("chunk too large");
    std::string id = s(body, "id");
    uint64_t offset = n(body, "offset");
    return json{{"next", upload::chunk(root, id, offset, *bytes)}};
  }
  if (route == "/api/files/upload/status")
    return json{{"next", upload::status(root, required_query(request, "id"))}};
  if (route == "/api/files/upload/finish") return json{{"path", upload::finish(root, s(body, "id"))}};
  upload::abort(root, s(body, "id"));
  return json{{"ok", true}};
}

}  // namespace

RouteOutcome handle(const fs::path& root, std::string_view method, std::string_view path, const json& body) {
  // Everything before the first '?' picks the route, and the full path, query included, goes to
  // the route. Method names match case-sensitively.
  std::string_view route = path.substr(0, path.find('?'));
  if (method == "GET") {
    if (route == "/api/files/range") return range(root, path);
    if (route == "/api/files/stat") return stat_route(root, path);
    if (route == "/api/files/upload/status") return upload_route(root, route, path, body);
  } else if (method == "POST") {
    if (route == "/api/files/upload/begin" || route == "/api/files/upload/chunk" ||
        route == "/api/files/upload/finish" || route == "/api/files/upload/abort")
      return upload_route(root, route, path, body);
  }
  // No value means not mine, which lets another handler claim the request.
  return std::nullopt;
}

std::optional<std::string> query(std::string_view path, std::string_view name) {
  std::optional<std::string> text;
  try {
    // A bare path is no URL, so it is joined to a placeholder origin to borrow the URL parser. A
    // path that makes the whole fail to parse, such as one starting ":99999", yields none.
    text = common::Url::parse("https://workspace.invalid" + std::string(path)).query;
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  // Keys are decoded as well as values, so "p%61th" matches "path"; the first match wins.
  for (auto& [key, value] : common::form_decode(*text))
    if (key == name) return std::move(value);
  return std::nullopt;
}

std::string s(const json& body, std::string_view name) { return string_member(body, name); }

uint64_t n(const json& body, std::string_view name) {
  if (body.is_object()) {
    auto it = body.find(std::string(name));
    // The parser keeps integers without a point or exponent as integers; non-negative ones that
    // fit are unsigned, anything larger becomes a float.
    if (it != body.end() && it->is_number_unsigned()) return it->get<uint64_t>();
    // A non-negative signed integer is accepted too, since the stored kind depends on how the
    // value was built; negatives fall through to the error.
    if (it != body.end() && it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
  }
  throw Error(std::string(name) + " required");
}

uint64_t mtime_ms(const timespec& time) {
  // Times before the epoch map to 0 instead of wrapping around as unsigned.
  if (time.tv_sec < 0) return 0;
  // Nanoseconds are truncated: {1 s, 999999999 ns} gives 1000 + 999 = 1999.
  return static_cast<uint64_t>(time.tv_sec) * 1000 + static_cast<uint64_t>(time.tv_nsec) / 1'000'000;
}

}  // namespace companion::carpet
