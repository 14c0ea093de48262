#pragma once
// What the voice program's two HTTP ports share: listening sockets, where a request head ends,
// the loopback guard against other web pages. The connections themselves are served by
// common::http_server; one request per connection, and the ports write their own reply bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "common/http_server.h"
#include "common/unique_fd.h"

namespace voice::http {

/// Owns a socket descriptor and closes it once.
using Socket = common::UniqueFd;

struct Listener {
  Socket socket;
  /// Bound to a loopback address (127.0.0.0/8 or ::1): the Host guard applies.
  bool loopback = false;
  uint16_t port = 0;
};

/// Why listen_on refuses "host:port" without trying it: no colon, an empty host, or a port that
/// is not a decimal number from 0 to 65535. Nothing for a text of that form.
std::optional<std::string> address_problem(std::string_view address);

/// Binds and listens on "host:port", trying each address the text resolves to. The error is the
/// system's text (of the resolver, or of the last bind), or "invalid socket address" for a text
/// that address_problem refuses. A listener that is not on loopback is logged as a warning naming
/// the address.
boost::system::result<Listener, std::string> listen_on(const std::string& address);

/// Longest head line, and most header lines, that the ports read.
inline constexpr size_t kMaxLine = 8192;
inline constexpr size_t kMaxHeaders = 100;

/// Where a request head ends, found as its bytes arrive: after the first empty line past the
/// request line; or, once the client has closed its side (and, with `answer_at_deadline`, once the
/// head's time is up), after whatever arrived, an unfinished last line counting as a line. A head
/// that stops at its deadline otherwise is dropped. A head over the limits (a line longer than
/// kMaxLine, more than kMaxHeaders header lines) is answered at once with `refusal` of a short
/// text saying which. Every byte is looked at once, however finely the head comes.
class HeadFramer : public common::http_server::Framer {
 public:
  using Refusal = std::function<std::string(std::string_view problem)>;
  HeadFramer(bool answer_at_deadline, Refusal refusal);
  common::http_server::Framing feed(std::string_view received, common::http_server::Ending ending) override;

 private:
  const bool answer_at_deadline_;
  const Refusal refusal_;
  size_t line_start_ = 0;  // of the line not yet ended
  size_t scanned_ = 0;     // bytes looked at
  size_t lines_ = 0;       // lines ended so far
};

/// The lines of a head framed by HeadFramer, without their line ends, the empty line that ends it
/// left out.
std::vector<std::string_view> head_lines(std::string_view head);

/// Serves `listener` on a common::http_server::Server; see there for the bounds.
std::unique_ptr<common::http_server::Server> serve(Listener listener, common::http_server::Port port,
                                                   const common::http_server::Limits& limits);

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
