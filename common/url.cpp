/*
 * Parses URL text into a Url with a byte-at-a-time state machine. Url::parse trims the input,
 * drops tab, LF and CR, and then steps Parser, sending each group of states to its own member
 * function; the collected path segments are joined at the end. A step moves the shared position p
 * back so the next state reads the same byte again, or forward to skip one; at p == n the current
 * state sees kEof and the loop stops. Host text goes to detail::parse_host, while text(), origin()
 * and the form functions work on the finished components.
 */
#include "common/url.h"

#include <cstddef>

#include "common/error.h"
#include "common/text.h"
#include "common/url_host.h"

// The parser follows the WHATWG URL Standard's basic URL parser state by state, over UTF-8 bytes
// rather than code points: every non-ASCII byte is percent-encoded or handed to IDNA unchanged,
// which gives the same result as encoding the code point it belongs to.

namespace common {
namespace {

// The value at() returns outside the input. It lies apart from every byte value 0–255.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kForm };

// Bytes below 0x20 and above 0x7e, which includes DEL and every non-ASCII byte, belong to every
// set. Each set then adds its own printable characters, except kForm, which encodes everything but
// ASCII letters, digits and *-._.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return any_of(" \"<>`");
    case EncodeSet::kQuery:
      return any_of(" \"#<>");
    case EncodeSet::kSpecialQuery:
      return any_of(" \"#<>'");
    case EncodeSet::kPath:
      return any_of(" \"#<>?`{}");
    case EncodeSet::kUserinfo:
      return any_of(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::kForm:
      return !(is_alpha(c) || is_digit(c) || any_of("*-._"));
  }
  return true;
}

// Writes c as it is, or as '%' and two upper-case hex digits. For example, a space in kPath
// becomes "%20".
void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
  } else {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
}

// Replaces each ill-formed UTF-8 sequence with U+FFFD, one per maximal subpart, as the
// Encoding Standard's UTF-8 decoder does.
std::string repair_utf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  // need is the number of continuation bytes the lead byte calls for. lower and upper bound only
  // the first of them (E0 needs A0–BF, ED 80–9F, F0 90–BF, F4 80–8F), which keeps out overlong
  // forms, surrogates and values past U+10FFFF.
  while (i < s.size()) {
    unsigned char b = s[i];
    size_t need = 0;
    unsigned char lower = 0x80, upper = 0xbf;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      if (b == 0xe0) lower = 0xa0;
      if (b == 0xed) upper = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0) lower = 0x90;
      if (b == 0xf4) upper = 0x8f;
    }
    // Lead bytes C0, C1 and F5–FF, and stray continuation bytes, leave need at 0. The inner loop
    // is then skipped and that single byte becomes one U+FFFD.
    size_t len = 1;
    // The loop stops at the first byte out of range. For example, E2 82 41 accepts E2 82, stops at
    // 41, and emits one U+FFFD for those two bytes, then 'A' unchanged.
    while (need > 0 && len <= need && i + len < s.size()) {
      unsigned char next = s[i + len];
      if (next < lower || next > upper) break;
      lower = 0x80;
      upper = 0xbf;
      ++len;
    }
    if (need > 0 && len == need + 1) {
      out.append(s.substr(i, len));
    } else {
      out += "\xef\xbf\xbd";
    }
    i += len;
  }
  return out;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  // The special schemes are file plus exactly the schemes with a default port.
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_drive_letter(std::string_view s) {
  // Exactly two bytes: an ASCII letter, then ':' or '|'. "C|" is a drive letter, but only "C:" is
  // a normalised one.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }

bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || std::string_view("/\\?#").find(s[2]) != std::string_view::npos);
}

// Percent-encoded dots count in any case, so "%2E" and ".%2e" are dot segments just as "." and
// ".." are.
bool is_single_dot(std::string_view s) { return s == "." || equal_ignoring_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equal_ignoring_ascii_case(s, ".%2e") || equal_ignoring_ascii_case(s, "%2e.") ||
         equal_ignoring_ascii_case(s, "%2e%2e");
}

// The segments of a serialised hierarchical path: "" has none, "/" one empty segment.
std::vector<std::string> split_path(std::string_view path) {
  // The leading '/' is skipped, so "/a/b" gives {"a", "b"} and "/a/" gives {"a", ""}.
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  for (size_t start = 1;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.emplace_back(path.substr(start));
      return segments;
    }
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The states of the basic URL parser. Url::parse hands each one to the Parser member that steps
// it.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Every C0 control and the space. These are the bytes trimmed from both ends of the input.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

/// The state machine of one parse: the input, the URL being built and where the parse stands.
/// Each group of states steps in a function of its own; a step may move `p` back or forward.
struct Parser {
  // The text after trimming and after removing tab, LF and CR. n is its length, and p is the index
  // of the byte being stepped.
  std::string input;
  // Null when no base was given. Only the relative and file states read it, after checking.
  const Url* base;
  Url url;
  std::vector<std::string> path;  // segments, unless url.opaque_path
  State state = State::kSchemeStart;
  // Text collected for the current scheme, authority, host, port, file host or path segment until
  // its delimiter.
  std::string buffer;
  // at_sign_seen and password_token_seen track user information across '@' and ':'.
  // inside_brackets keeps IPv6 colons from being taken as a port separator.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  ptrdiff_t n = 0;
  ptrdiff_t p = 0;

  // Returns the byte at i as 0–255, or kEof outside the input, so reading at p == n or p == -1 is
  // in range.
  int at(ptrdiff_t i) const { return i >= 0 && i < n ? static_cast<unsigned char>(input[i]) : kEof; }
  std::string_view remaining(ptrdiff_t from) const {
    // The text after position from, or an empty view when from is the last byte or past it.
    return from + 1 < n ? std::string_view(input).substr(from + 1) : std::string_view();
  }
  void shorten_path() {
    if (url.scheme == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  void copy_base_authority() {
    // Callers reach this only with a non-null base.
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  }

  /// The scheme, or the step to a relative reference.
  void scheme_states(int c) {
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          // Moving p back makes kNoScheme read this same byte.
          --p;
        }
        break;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            // Anything else after the colon, as in "mailto:x", is an opaque path.
            url.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // The text was not a scheme after all. With p = -1, the loop's ++p restarts the parse at
          // the first byte in kNoScheme, with the buffer emptied.
          p = -1;
        }
        break;

      case State::kNoScheme:
        if (!base) throw Error("relative URL without a base");
        // A base with an opaque path accepts only a fragment reference. For example, "#x" against
        // "mailto:a" keeps the base's path and query and sets the fragment to "x".
        if (base->opaque_path && c != '#') throw Error("relative URL against a base with an opaque path");
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment = "";
          state = State::kFragment;
        } else {
          state = base->scheme == "file" ? State::kFile : State::kRelative;
          --p;
        }
        break;

      default:
        break;
    }
  }

  /// A reference relative to the base, or a path that may start an authority.
  void relative_states(int c, bool special, bool slash) {
    switch (state) {
      case State::kSpecialRelativeOrAuthority:
        // Two slashes after a special scheme that matches the base's start a new authority.
        // Anything else is relative to the base, as "http:foo" is against an http base.
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          // The second slash of "//" opens the authority. Any other byte is re-read by kPath as
          // the start of the path.
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        // The reference takes the base's scheme. A leading slash, or a backslash for special
        // schemes, goes to kRelativeSlash; otherwise the base's authority, path and query are
        // taken over for the reference to edit.
        url.scheme = base->scheme;
        if (is_special_scheme(url.scheme) ? c == '/' || c == '\\' : c == '/') {
          state = State::kRelativeSlash;
        } else {
          copy_base_authority();
          path = split_path(base->path);
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        // A second slash starts a new authority under the base's scheme, as in "//other/x".
        // Otherwise the path is absolute on the base's host, as in "/x".
        if (slash) {
          state = special ? State::kSpecialAuthorityIgnoreSlashes : State::kAuthority;
        } else {
          copy_base_authority();
          state = State::kPath;
          --p;
        }
        break;

      default:
        break;
    }
  }

  /// The authority: slashes, user information, host and port.
  void authority_states(int c, bool special, bool slash) {
    switch (state) {
      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining(p).starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        // Any run of slashes and backslashes is skipped before the authority.
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Each '@' turns the buffer so far into user information. A later '@' means the earlier
          // one was data: "a@b@h" gives username "a", then "%40b" is appended, giving "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first ':' anywhere in the user information separates username from password.
            // Later colons are encoded into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) throw Error("empty host");
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kHost:
        // A colon outside brackets ends the host and starts the port. In "[::1]:8" only the last
        // colon does this.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) throw Error("empty host");
          url.host = detail::parse_host(buffer, special);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          --p;
          if (special && buffer.empty()) throw Error("empty host");
          url.host = detail::parse_host(buffer, special);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            // A check after each digit stops the value before it passes 65535, so "65536" fails.
            // Leading zeros are accepted: "0080" is 80, which is http's default and is then
            // dropped.
            unsigned long port = 0;
            for (char d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) throw Error("invalid port");
            }
            url.port = static_cast<uint16_t>(port);
            if (url.port == default_port(url.scheme)) url.port.reset();
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          // Any other byte, as in "h:8a", makes the port invalid.
          throw Error("invalid port");
        }
        break;

      default:
        break;
    }
  }

  /// The file scheme's own states.
  void file_states(int c) {
    switch (state) {
      case State::kFile:
        // The host starts empty. With a file base, a reference without a leading slash edits the
        // base's host, path and query as kRelative does, except that one starting with a drive
        // letter clears the base path.
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          path = split_path(base->path);
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_drive_letter(std::string_view(input).substr(p))) {
              shorten_path();
            } else {
              path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            std::vector<std::string> base_path = split_path(base->path);
            if (!starts_with_drive_letter(std::string_view(input).substr(p)) && !base_path.empty() &&
                is_normalized_drive_letter(base_path[0]))
              path.push_back(base_path[0]);
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // The drive letter quirk: the buffer stays and becomes the first path segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::kPathStart;
          } else {
            url.host = detail::parse_host(buffer, true);
            if (url.host == "localhost") url.host = "";
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      default:
        break;
    }
  }

  /// The path, an opaque path, the query and the fragment.
  void rest_states(int c, bool special, bool slash) {
    switch (state) {
      case State::kPathStart:
        // Special paths always start with a slash. A leading '/' or '\' is consumed, and any other
        // byte is re-read by kPath.
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (c == kEof || slash || c == '?' || c == '#') {
          // ".." pops a segment. A "." or ".." that ends the path pushes an empty segment, so
          // "/a/.." becomes "/" and "/a/." becomes "/a/".
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) path.emplace_back();
          } else {
            // A first segment such as "C|" in a file URL is rewritten to "C:".
            if (url.scheme == "file" && path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          // Segment bytes are encoded as they arrive. '%' is not in the path set, so existing
          // escapes pass through unchanged.
          percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          // Opaque paths encode only control and non-ASCII bytes, and they have no segments.
          percent_encode(url.path, static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          // Every entry into kQuery sets url.query first, so the dereference has a value. Special
          // schemes also encode the apostrophe.
          percent_encode(*url.query, static_cast<unsigned char>(c),
                         special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        break;

      case State::kFragment:
        // Every entry into kFragment sets url.fragment first.
        if (c != kEof) percent_encode(*url.fragment, static_cast<unsigned char>(c), EncodeSet::kFragment);
        break;

      default:
        break;
    }
  }
};

}  // namespace

Url Url::parse(std::string_view raw, const Url* base) {
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  Parser parser;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') parser.input += c;
  parser.base = base;
  parser.n = static_cast<ptrdiff_t>(parser.input.size());

  for (parser.p = 0;; ++parser.p) {
    const int c = parser.at(parser.p);
    // Recomputed for each byte, because the scheme is only known once its ':' has been read.
    const bool special = is_special_scheme(parser.url.scheme);
    const bool slash = c == '/' || (special && c == '\\');
    switch (parser.state) {
      case State::kSchemeStart:
      case State::kScheme:
      case State::kNoScheme:
        parser.scheme_states(c);
        break;
      case State::kSpecialRelativeOrAuthority:
      case State::kPathOrAuthority:
      case State::kRelative:
      case State::kRelativeSlash:
        parser.relative_states(c, special, slash);
        break;
      case State::kSpecialAuthoritySlashes:
      case State::kSpecialAuthorityIgnoreSlashes:
      case State::kAuthority:
      case State::kHost:
      case State::kPort:
        parser.authority_states(c, special, slash);
        break;
      case State::kFile:
      case State::kFileSlash:
      case State::kFileHost:
        parser.file_states(c);
        break;
      case State::kPathStart:
      case State::kPath:
      case State::kOpaquePath:
      case State::kQuery:
      case State::kFragment:
        parser.rest_states(c, special, slash);
        break;
    }
    // The loop stops after the step that saw kEof at p == n. If that step moved p back, ++p brings
    // it to n again and the next state sees kEof too.
    if (parser.p >= parser.n) break;
  }

  Url& url = parser.url;
  if (!url.opaque_path) {
    url.path.clear();
    // Each segment gets a leading slash, so {"a", ""} becomes "/a/" and {} becomes "".
    for (const std::string& segment : parser.path) url.path += "/" + segment;
  }
  return std::move(url);
}

std::string Url::text() const {
  // The user information and its '@' appear only when either part is non-empty. The port appears
  // only when present, since parse already dropped default ports.
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without the "/." the first empty segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  // A blob URL has the origin of the URL in its path, but only when that URL is http or https.
  if (scheme == "blob") {
    try {
      Url inner = parse(path);
      if (inner.scheme == "http" || inner.scheme == "https") return inner.origin();
    } catch (const Error&) {
      // An inner URL that does not parse has an opaque origin.
    }
    return "null";
  }
  // Schemes without a default port, which includes file and every non-special scheme, and URLs
  // without a host have opaque origins.
  if (!default_port(scheme) || !host) return "null";
  std::string out = scheme + "://" + *host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool Url::special() const { return is_special_scheme(scheme); }

bool same_origin(const Url& a, const Url& b) {
  // "null" never matches, so opaque origins are never the same, even for the same URL.
  std::string origin = a.origin();
  return origin != "null" && origin == b.origin();
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto encode = [&out](std::string_view s) {
    for (char c : s) {
      if (c == ' ') {
        out += '+';
      } else {
        percent_encode(out, static_cast<unsigned char>(c), EncodeSet::kForm);
      }
    }
  };
  // Pairs are joined with '&', and each name and value with '='. For example, {{"a b", "1&2"}}
  // gives "a+b=1%262".
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view s) {
    // '+' becomes a space before percent decoding, so "%2B" still decodes to '+'. Decoded bytes
    // that are not valid UTF-8 become U+FFFD.
    std::string plus(s);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return repair_utf8(detail::percent_decode(plus));
  };
  // The <= takes an item that ends the text. Empty items, as in "a&&b", are skipped, and an item
  // without '=' gets an empty value.
  for (size_t start = 0; start <= text.size();) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view item = text.substr(start, amp - start);
    start = amp + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    pairs.emplace_back(decode(item.substr(0, eq)), eq == item.npos ? "" : decode(item.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace common
