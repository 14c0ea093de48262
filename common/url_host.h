#pragma once
// Host parsing for common/url.cpp: domains through IDNA, IPv4, IPv6 and opaque hosts.

#include <string>
#include <string_view>

namespace common::detail {

/// The serialised host of an authority's host part: an IPv6 address in brackets, an IPv4 address
/// dotted, a domain in lower-case ASCII or, when the scheme is not special, the opaque host
/// with C0 controls and non-ASCII bytes percent-encoded. Throws common::Error on failure.
std::string parse_host(std::string_view input, bool special);

/// `s` with each "%XX" turned into its byte; a '%' without two hex digits after it stays.
std::string percent_decode(std::string_view s);

}  // namespace common::detail
