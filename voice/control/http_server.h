#pragma once
// What the voice program's two HTTP ports share: listening sockets, bounded reading of a request
// head, the loopback guard against other web pages, and writing a reply. One request per
// connection; the ports write their own reply bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "common/unique_fd.h"

namespace voice::http {

using common::write_all;

/// Owns a socket descriptor and closes it once.
using Socket = common::UniqueFd;

struct Listener {
  Socket socket;
  /// Bound to a loopback address (127.0.0.0/8 or ::1): the Host guard applies.
  bool loopback = false;
  uint16_t port = 0;
};

/// Binds and listens on "host:port", trying each address the text resolves to. The error is the
/// system's text (of the resolver, or of the last bind), or "invalid socket address" for a text
/// without a numeric port or with an empty host. A listener that is not on loopback is logged as
/// a warning naming the address.
boost::system::result<Listener, std::string> listen_on(const std::string& address);

/// Accepts the next connection; nothing when the accept failed. `closed` is set when the listener
/// itself is gone (shut down or closed), so the accept loop can end.
std::optional<Socket> accept_on(const Listener& listener, bool* closed);

/// Accepts connections until the listener is closed and answers each with `handle` on a detached
/// thread of its own, at most `max_connections` at once; further connections wait in the listen
/// backlog. A connection for which no thread can be started is closed unanswered.
void serve_concurrently(const Listener& listener, size_t max_connections, std::function<void(Socket)> handle);

/// Bounds on what one request head may hold.
struct Limits {
  size_t max_line = 8192;
  size_t max_headers = 100;
};

/// Reads lines and bytes from a connection. Each read waits at most `per_read`; with a
/// `deadline`, never past it either.
class Reader {
 public:
  enum class Status { ok, eof, failed, too_long };
  Reader(int fd, std::chrono::milliseconds per_read,
         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  /// The next line, up to and including '\n' (at the end of the stream, what is left). eof when
  /// nothing is left; too_long when `max` bytes pass without a line feed.
  Status read_line(std::string& line, size_t max);
  /// Exactly `n` bytes, or failed/eof when they do not all arrive.
  Status read_exact(std::string& out, size_t n);

 private:
  Status fill();
  int fd_;
  std::chrono::milliseconds per_read_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string buffer_;
  size_t at_ = 0;
};

struct Head {
  std::string request_line;  // without the line end
  /// Names in ASCII lower case, values without surrounding spaces and tabs, in order.
  std::vector<std::pair<std::string, std::string>> headers;
};

/// A line without its "\n" or "\r\n".
std::string_view without_line_end(std::string_view line);

/// The header that a line holds, or nothing when it has no colon.
std::optional<std::pair<std::string, std::string>> parse_header(std::string_view line);

/// Who may be answered. Other web pages in the user's browser can reach a loopback port too:
/// with a loopback listener a Host that is not a loopback name is refused (DNS rebinding), and a
/// request that carries an Origin is answered only for a loopback origin or a listed one.
struct Guard {
  bool loopback = true;
  std::vector<std::string> origins;
  bool allows(const Head& head) const;
};

/// The listed origins of QUARN_VOICE_ORIGINS: comma-separated, trimmed, empty entries dropped.
std::vector<std::string> origins_from(const std::optional<std::string>& text);

/// "localhost", an IPv4 address in 127.0.0.0/8 or "[::1]", each with an optional port.
bool is_loopback_host(std::string_view host);

}  // namespace voice::http
