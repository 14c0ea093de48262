/*
 * Connects the companion's /api/voice/ routes to a separately running voice program over loopback
 * HTTP. Muting writes or removes a marker file and, on mute, posts /stop to the speech port. The
 * state route reports whether that file exists, together with live text read from the control
 * port. Control-port reads pass through fetch, which bounds time and size, and then live_text_of,
 * which checks the status line and picks a text field from the JSON body. spawn_windows_voice
 * starts the voice program only when nothing answers on the control port.
 */
#include "companion/voice_bridge/voice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/mute_marker.h"
#include "common/process.h"
#include "common/tcp.h"
#include "common/text.h"
#include "common/utf8.h"
#include "companion/voice_bridge/voice_quote.h"

namespace companion::voice {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Written into the marker file; this file only ever checks whether the file exists.
constexpr std::string_view kMuteText = "muted from the QUARN panel\n";
// Limit on a whole control-port reply, header block included; fetch gives up once a reply grows
// past it rather than truncating it.
constexpr size_t kMaxReply = 65536;
constexpr size_t kChunk = 4096;

/// An environment variable that is set and valid UTF-8, else `fallback`.
std::string env_address(const char* name, const char* fallback) {
  // An unset variable or one that is not valid UTF-8 falls back to the default, so a malformed
  // value never reaches address parsing.
  const char* value = std::getenv(name);
  return value != nullptr && common::is_valid_utf8(value) ? value : fallback;
}
std::string control_address() { return env_address("QUARN_VOICE_CTL", "127.0.0.1:8802"); }
std::string speech_address() { return env_address("QUARN_VOICE_KOKORO", "127.0.0.1:8788"); }

// An address that does not parse gives an empty descriptor, which callers test just like a failed
// connection.
common::UniqueFd connect_to(const std::string& address, std::chrono::milliseconds timeout) {
  const std::optional<common::SocketAddress> parsed = common::parse_socket_address(address);
  if (!parsed) return common::UniqueFd();
  return common::connect_tcp(*parsed, timeout);
}

/// Asks the speech port to stop what it is saying. Fire and forget: the reply is never read.
void send_stop(const std::string& address) {
  // Each call opens its own connection, and a failed connect or write is ignored.
  common::UniqueFd fd = connect_to(address, 500ms);
  if (!fd) return;
  common::set_send_timeout(fd.get(), 500ms);
  // "{{}}" is fmt's escape for the two-byte body "{}", which is what Content-Length: 2 announces.
  common::write_all(fd.get(),
                    fmt::format("POST /stop HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                                "Content-Length: 2\r\nConnection: close\r\n\r\n{{}}",
                                address));
}

/// Where the header block ends: the separator's position and length.
std::optional<std::pair<size_t, size_t>> header_end(std::string_view buffer) {
  // The CRLF form is searched first; a reply with bare LF line ends still has its head end at the
  // first blank line.
  if (size_t at = buffer.find("\r\n\r\n"); at != std::string_view::npos) return std::pair{at, size_t{4}};
  if (size_t at = buffer.find("\n\n"); at != std::string_view::npos) return std::pair{at, size_t{2}};
  return std::nullopt;
}

/// The Content-Length of a header block, when one holds an unsigned decimal number.
std::optional<size_t> content_length(std::string_view head) {
  if (!common::is_valid_utf8(head)) return std::nullopt;
  while (!head.empty()) {
    const size_t eol = head.find('\n');
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = common::trim_white_space(line.substr(0, colon));
    // The length test skips making a lower-case copy for most header names.
    if (name.size() != 14 || common::ascii_lower(name) != "content-length") continue;
    std::string_view value = common::trim_white_space(line.substr(colon + 1));
    size_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Only a value made wholly of digits counts. A sign, trailing text or a number too big for
    // size_t leaves that header ignored, and the search goes on through later lines.
    if (!value.empty() && ec == std::errc() && end == value.data() + value.size()) return n;
  }
  return std::nullopt;
}

/// One GET to the control port within a deadline of 1 s: the reply's bytes, at most 64 KiB.
std::optional<std::string> fetch(const std::string& address, std::string_view path) {
  // One deadline covers the connect, the send timeout and every poll, so the whole exchange stays
  // within about a second.
  const auto deadline = Clock::now() + 1s;
  // Rounding up keeps a sub-millisecond remainder at 1 ms instead of turning it into a zero poll
  // timeout.
  auto left = [&] { return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()); };
  common::UniqueFd fd = connect_to(address, 250ms);
  if (!fd || left() <= 0ms) return std::nullopt;
  common::set_send_timeout(fd.get(), left());
  if (!common::write_all(
          fd.get(), fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, address)))
    return std::nullopt;

  std::string buffer;
  bool head_seen = false;
  std::optional<size_t> expected;
  char chunk[kChunk];
  // Reads until the peer closes, the announced body is complete, the deadline passes or the reply
  // exceeds 64 KiB. Without a Content-Length, only the close or the deadline ends the loop.
  for (;;) {
    const auto wait = left();
    if (wait <= 0ms) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    // An interrupted poll retries with the remaining time recomputed.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // A close returns whatever arrived, even when it is shorter than the announced length.
    if (n == 0) break;
    if (buffer.size() + static_cast<size_t>(n) > kMaxReply) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
    if (!head_seen) {
      if (const auto end = header_end(buffer)) {
        head_seen = true;
        if (const auto length = content_length(std::string_view(buffer).substr(0, end->first))) {
          // Compared before adding, so a huge announced length cannot wrap around.
          if (*length > kMaxReply - end->first - end->second) return std::nullopt;
          // Example: a head ending at 100 with a 4-byte separator and Content-Length 20 gives 124.
          // Lengths up to 65536 - 104 = 65432 pass the check above.
          expected = end->first + end->second + *length;
        }
      }
    }
    if (expected && buffer.size() >= *expected) break;
  }
  return buffer;
}

/// The live text of a control-port reply: status 200 and a JSON object whose "transcript",
/// "live", "utterance" or "text" is a non-empty string.
std::optional<std::string> live_text_of(std::string_view reply) {
  if (!common::is_valid_utf8(reply)) return std::nullopt;
  const auto end = header_end(reply);
  if (!end) return std::nullopt;
  // The status line is cut at its first line break or at the header end, whichever comes first.
  std::string_view status = reply.substr(0, std::min(reply.find('\n'), end->first));
  if (status.ends_with('\r')) status.remove_suffix(1);
  if (status.size() < 7 || !status.starts_with("HTTP/1.")) return std::nullopt;
  const auto words = common::split_white_space(status);
  // Only a 200 status is accepted; any other code, redirects included, gives nothing.
  if (words.size() < 2 || words[1] != "200") return std::nullopt;
  json body;
  try {
    // The body is everything after the separator, trimmed. A parse failure reported as
    // common::Error means no text.
    body = common::parse_json(common::trim_white_space(reply.substr(end->first + end->second)));
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!body.is_object()) return std::nullopt;
  // The keys are tried in this order, and a key holding only white space falls through to the next
  // one.
  for (const char* key : {"transcript", "live", "utterance", "text"}) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) continue;
    const std::string_view text = common::trim_white_space(it->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

bool marker_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code overload makes a failed check read as "not muted" instead of throwing.
  return fs::exists(path, ec);
}

// The body must carry a boolean "muted". Muting creates the parent folders, writes the marker with
// mode 0600 and then sends /stop. Unmuting removes the marker, and a marker that is already gone
// is not an error.
json mute(const fs::path& marker, const json& body) {
  auto muted = body.is_object() ? body.find("muted") : body.end();
  if (muted == body.end() || !muted->is_boolean()) throw Error("muted must be true or false");
  const std::string address = speech_address();
  if (muted->get<bool>()) {
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    if (ec) throw Error(ec.message());
    common::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The close result is checked too, so an error that shows up only at close is still reported
    // through errno.
    if (!fd || !common::write_all(fd.get(), kMuteText) || !fd.close()) throw Error::system(errno);
    // Sent only once the marker is written and closed; any earlier failure throws and sends
    // nothing.
    send_stop(address);
  } else if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    throw Error::system(errno);
  }
  // The reply re-reads the file, so it reports what is actually on disk.
  return {{"muted", marker_exists(marker)}};
}

}  // namespace

std::string live_text(const std::string& control_address) {
  // Each path gets its own one-second fetch, so this can block for about 2 s. A reply without
  // usable text also moves on to "/".
  for (std::string_view path : {"/state", "/"})
    if (const std::optional<std::string> reply = fetch(control_address, path))
      if (std::optional<std::string> text = live_text_of(*reply)) return std::move(*text);
  return "";
}

void spawn_windows_voice(std::string_view server_origin) {
  try {
    const fs::path program = common::executable_dir() / "quarn-voice";
    std::error_code ec;
    if (!fs::is_regular_file(program, ec)) return;
    // A short connect probe; any answer means the program is not started again.
    if (connect_to(control_address(), 150ms)) return;  // a voice program already runs
    common::ProcessCommand cmd(program.string());
    cmd.set_env("QUARN_VOICE_LISTEN", "0").set_env("QUARN_VOICE_START_ON", "0");
    if (const char* local = std::getenv("LOCALAPPDATA"))
      cmd.set_env("QUARN_VOICE_MODELS", (fs::path(local) / "quarn-voice" / "models").string());
    // The web app is served from the server's origin ("https://host[:port]", as browsers send it).
    std::string origin(server_origin);
    while (origin.ends_with('/')) origin.pop_back();
    std::string origins = origin;
    if (const char* listed = std::getenv("QUARN_VOICE_ORIGINS"); listed != nullptr && *listed != '\0')
      origins = std::string(listed) + "," + origin;
    if (!origin.empty()) cmd.set_env("QUARN_VOICE_ORIGINS", origins);
    common::spawn_detached(cmd);
  } catch (...) {
    // The voice program is optional; the companion works without it.
  }
}

RouteOutcome handle(std::string_view method, std::string_view path, const json& body) {
  // Paths outside /api/voice/ give nullopt so that other handlers can take them.
  if (path.size() < 11 || !path.starts_with("/api/voice/")) return std::nullopt;
  // The quote route is checked before the marker lookup, so quotes work even without a state
  // folder.
  if (method == "POST" && path == "/api/voice/quote") return voice_quote::handle_quote(body);
  const std::optional<fs::path> marker = common::mute_marker();
  if (!marker) throw Error("No state folder");
  if (method == "POST" && path == "/api/voice/mute") return mute(*marker, body);
  if (method == "GET" && path == "/api/voice/state")
    return json{{"muted", marker_exists(*marker)}, {"transcript", live_text(control_address())}};
  // Any other method or path under /api/voice/ is an error, not a pass-through.
  throw Error("Unknown voice command");
}

}  // namespace companion::voice
