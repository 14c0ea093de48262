#pragma once
// The part of the WHATWG URL Standard both programs need: parsing absolute URLs, resolving a
// relative reference against a base, serialising, origins and form encoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

/// A parsed URL, every component already in its serialised (normalised, percent-encoded) form.
struct Url {
  std::string scheme;                   // lower case, without ':'
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::optional<std::string> host;      // serialised: domain lower-cased, IPv4 dotted, IPv6 in [brackets]
  std::optional<uint16_t> port;         // absent when it is the scheme's default
  std::string path;                     // serialised path ("/" for an empty special-scheme path)
  bool opaque_path = false;             // e.g. "mailto:x"
  std::optional<std::string> query;     // without '?'; "" for a bare '?'
  std::optional<std::string> fragment;  // without '#'

  /// Parses `input` by the standard's basic URL parser, relative to `base` when given.
  /// Throws common::Error with a short reason ("relative URL without a base", "invalid port",
  /// "invalid IPv6 address", ...) when the standard says failure.
  static Url parse(std::string_view input, const Url* base = nullptr);

  /// `reference` resolved against this URL (the standard's parse with this URL as base).
  Url resolve(std::string_view reference) const { return parse(reference, this); }

  /// The href serialisation.
  std::string text() const;
  /// The ASCII serialisation of the origin ("scheme://host[:port]"), or "null" for opaque origins.
  std::string origin() const;
  bool special() const;
};

/// Two URLs have the same origin: same scheme, host and port, for tuple origins.
bool same_origin(const Url& a, const Url& b);

/// application/x-www-form-urlencoded serialisation of name/value pairs, in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
/// application/x-www-form-urlencoded parsing ('+' is a space, percent escapes decoded).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text);

}  // namespace common
