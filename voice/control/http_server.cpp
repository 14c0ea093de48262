/*
 * Gives both ports their listening sockets, the framing of request heads and the answer to who may
 * be served. address_problem refuses a malformed "host:port" before listen_on resolves and binds
 * it, and the listener records whether it is on loopback. HeadFramer keeps its position between
 * feed calls over a growing buffer, so each byte is scanned once; head_lines, without_line_end and
 * parse_header then take the framed head apart. Guard::allows checks Host and Origin values with
 * is_loopback_host and is_loopback_origin, its extra origins coming from origins_from.
 */
#include "voice/control/http_server.h"

#include "common/tcp.h"
#include "common/text.h"
#include "common/utf8.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "voice/control/log.h"

namespace voice::http {
namespace {

constexpr std::string_view kLineTooLong = "request head line longer than 8192 bytes";
constexpr std::string_view kTooManyHeaders = "more than 100 header lines";
// Ties the refusal texts to the limits: changing a constant without its text fails to compile.
static_assert(kMaxLine == 8192 && kMaxHeaders == 100, "the refusals name the limits");

/// Header white space: blanks only.
std::string_view trim_blanks(std::string_view s) { return common::trim(s, " \t"); }

bool is_loopback(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// 0 when getsockname fails; any family other than AF_INET is read as IPv6. Needed when port 0 was
// asked for and the system chose one.
uint16_t bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

// The unsigned char parameter keeps std::isdigit defined for bytes above 127. Empty text is not
// digits.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  for (size_t start = 0; start <= host.size(); ++parts) {
    const size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, dot - start);
    if (!is_digits(part) || part.size() > 3) return false;
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    if (first < 0) first = value;
    start = dot + 1;
  }
  return parts == 4 && first == 127;
}

/// `scheme://host[:port]` with a loopback host and nothing after it.
bool is_loopback_origin(std::string_view origin) {
  // Lowered first, so scheme and host match in any case; is_loopback_host then refuses anything
  // after the port, such as "/path" or a trailing "/". Listed origins in Guard::allows are
  // compared exactly instead.
  const std::string lower = common::ascii_lower(origin);
  std::string_view rest = lower;
  if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else
    return false;
  return is_loopback_host(rest);
}

/// The host of "host:port" without the brackets of an IPv6 literal, and the port's text.
std::pair<std::string_view, std::string_view> split_address(std::string_view address, size_t colon) {
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, address.substr(colon + 1)};
}

}  // namespace

std::optional<std::string> address_problem(std::string_view address) {
  // The last colon, so the colons inside "[::1]" stay in the host.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return "no port: expected host:port";
  // "[]:0" leaves an empty host after the brackets go, and is refused below like ":0".
  const auto [host, port] = split_address(address, colon);
  // An empty host would mean every interface: a port meant for this computer alone must not open
  // to the network because a setting lost its host.
  if (host.empty()) return "no host: expected host:port";
  // The resolver takes a larger number and binds it modulo 65536: 99999 would be port 34463.
  if (!common::parse_port(port)) return "the port must be a number from 0 to 65535";
  return std::nullopt;
}

boost::system::result<Listener, std::string> listen_on(const std::string& address) {
  // The same refusals as address_problem, reported under one text; the resolver is never asked
  // about such an address.
  if (address_problem(address)) return std::string("invalid socket address");
  const auto [host_view, port_view] = split_address(address, address.rfind(':'));
  const std::string host(host_view);
  const std::string port(port_view);

  addrinfo hints{};
  // AI_NUMERICSERV: the port is already checked as a number, so no service lookup is made.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::string(::gai_strerror(rc));
  // Overwritten by each failed socket, bind or listen, so the last failure is reported.
  std::string error = "no socket address";
  std::optional<Listener> listener;
  for (addrinfo* a = found; a != nullptr && !listener; a = a->ai_next) {
    // SOCK_CLOEXEC keeps the listening socket out of programs this process starts with exec.
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s.get() < 0) {
      error = std::strerror(errno);
      continue;
    }
    // Without it a port in TIME_WAIT from the previous run could not be bound again at once.
    const int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // On continue the Socket goes out of scope and closes the descriptor.
    if (::bind(s.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(s.get(), SOMAXCONN) != 0) {
      error = std::strerror(errno);
      continue;
    }
    const bool loopback = is_loopback(a->ai_addr);
    // With port 0 the system chooses; this is the port actually bound.
    const uint16_t bound = bound_port(s.get());
    listener = Listener{std::move(s), loopback, bound};
  }
  ::freeaddrinfo(found);
  if (!listener) return error;
  if (!listener->loopback)
    log(fmt::format("warning: {} is not a loopback address: other computers can reach this port", address));
  return std::move(*listener);
}

HeadFramer::HeadFramer(bool answer_at_deadline, Refusal refusal)
    : answer_at_deadline_(answer_at_deadline), refusal_(std::move(refusal)) {}

// `received` is the whole head so far, from its first byte; scanned_ lets each call resume where
// the last stopped. For "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody" lines end at 16, 25 and 27, the
// third is "\r\n", so the head is 27 bytes.
common::http_server::Framing HeadFramer::feed(std::string_view received, common::http_server::Ending ending) {
  using common::http_server::Ending;
  using Framing = common::http_server::Framing;
  const auto refused = [&](std::string_view problem) {
    return Framing{Framing::Kind::answer, 0, 0, refusal_(problem)};
  };
  // More than 101 lines is more than 100 header lines after the request line.
  const auto too_many = [&](size_t lines) { return lines > kMaxHeaders + 1; };  // the request line too
  for (;;) {
    const size_t nl = received.find('\n', scanned_);
    if (nl == std::string_view::npos) {
      scanned_ = received.size();
      // An unended line already over the limit is refused now instead of waiting for a newline
      // that may never come.
      if (received.size() - line_start_ > kMaxLine) return refused(kLineTooLong);
      break;
    }
    scanned_ = nl + 1;
    // The length includes the line end: a request line of 8192 bytes with its "\r\n" passes, 8193
    // is refused.
    if (scanned_ - line_start_ > kMaxLine) return refused(kLineTooLong);
    const std::string_view line = received.substr(line_start_, scanned_ - line_start_);
    line_start_ = scanned_;
    // The request line is taken as it is, even empty; an empty line after it ends the head.
    if (++lines_ > 1 && (line == "\n" || line == "\r\n")) return {Framing::Kind::complete, line_start_, 0};
    if (too_many(lines_)) return refused(kTooManyHeaders);
  }
  // Everything ended is scanned and no empty line came. An unended last line counts toward the
  // limit: 100 headers plus "X: 1" make 102 lines, refused; "GET / HTTP/1.1\r\nHo" closed makes 2
  // lines, framed as 18 bytes.
  if (ending == Ending::closed || (ending == Ending::deadline && answer_at_deadline_)) {
    if (too_many(lines_ + (line_start_ < received.size() ? 1 : 0))) return refused(kTooManyHeaders);
    return {Framing::Kind::complete, received.size(), 0};
  }
  // No ending yet asks for more bytes; a deadline without answer_at_deadline, or any other ending,
  // drops the connection.
  return {ending == Ending::none ? Framing::Kind::more : Framing::Kind::drop};
}

// Splits at each '\n'; a last piece without one is still a line, since the cut is capped at the
// final byte. "GET /\r\n\r\n" gives "GET /" and an empty line, which is then dropped; "\r\n" alone
// keeps its one empty line.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const size_t nl = std::min(head.find('\n'), head.size() - 1);
    lines.push_back(without_line_end(head.substr(0, nl + 1)));
    head.remove_prefix(nl + 1);
  }
  // The empty line that ended the head is not one of its lines.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

std::unique_ptr<common::http_server::Server> serve(Listener listener, common::http_server::Port port,
                                                   const common::http_server::Limits& limits) {
  // release hands the descriptor to the Server; the listener's loopback flag and port are not
  // passed on.
  return std::make_unique<common::http_server::Server>(listener.socket.release(), std::move(port), limits);
}

// "\n" goes first, then "\r", so "\r\n", "\n" and a lone trailing "\r" are all removed.
std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Split at the first colon, so a value keeps its own colons ("Host: [::1]:80" gives "[::1]:80").
// An empty name is accepted.
std::optional<std::pair<std::string, std::string>> parse_header(std::string_view line) {
  line = without_line_end(line);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{common::ascii_lower(trim_blanks(line.substr(0, colon))),
                   std::string(trim_blanks(line.substr(colon + 1)))};
}

// Bracketed, only the literal "::1" passes, with at most ":digits" after, so "[0:0:0:0:0:0:0:1]"
// and "[::1]x" fail. Otherwise the first colon must be followed by digits alone:
// "localhost:80:80", "localhost:" and a bare "::1" fail. Then "localhost" in any case, or a dotted
// IPv4 address in 127/8.
bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_digits(rest.substr(1)))) return false;
    return name.substr(1, close - 1) == "::1";
  }
  if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (!is_digits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  return common::ascii_lower(name) == "localhost" || is_loopback_ipv4(name);
}

// Each header is judged, so a second Host or Origin can refuse a request the first allowed. The
// Host check applies only on a loopback listener; the Origin check always. No Host and no Origin:
// allowed.
bool Guard::allows(const Head& head) const {
  for (const auto& [name, value] : head.headers) {
    if (name == "host" && loopback && !is_loopback_host(value)) return false;
    if (name == "origin" && !is_loopback_origin(value) &&
        std::find(origins.begin(), origins.end(), value) == origins.end())
      return false;
  }
  return true;
}

// " a , ,b," gives "a" and "b": split at each comma, trimmed, empty entries dropped.
std::vector<std::string> origins_from(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view entry = trim_blanks(rest.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace voice::http
