/*
 * Turns a URL's host text into its serialised form, for the URL parser through parse_host. Text in
 * brackets is parsed as IPv6 and written back in compressed form. For non-special schemes
 * forbidden characters are refused and other bytes outside printable ASCII are percent-encoded.
 * For special schemes the text is percent-decoded, mapped to ASCII through ICU's UTS #46
 * converter, checked for forbidden characters and, when its last label is numeric, parsed as IPv4;
 * each failure throws common::Error.
 */
#include "common/url_host.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <unicode/uidna.h>

#include "common/error.h"
#include "common/text.h"

namespace common::detail {
namespace {

constexpr int kEof = -1;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Always returns at least one part: "a..b" gives {"a", "", "b"}, "a." gives {"a", ""} and "" gives
// {""}.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Domain to ASCII with UTS #46 nontransitional processing, CheckBidi and CheckJoiners on,
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.
std::string domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode = false;
  for (std::string_view label : split_dots(domain))
    punycode = punycode || (label.size() >= 4 && ascii_lower(label[0]) == 'x' &&
                            ascii_lower(label[1]) == 'n' && label.substr(2, 2) == "--");
  // Pure-ASCII names without an "xn--" label only need lower-casing. A punycode label still goes
  // through ICU so that it is checked.
  if (ascii && !punycode) {
    std::string out = domain;
    for (char& c : out) c = ascii_lower(c);
    return out;
  }

  struct Closer {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
  };
  // One converter for the process: it is immutable once opened, so threads may share it.
  static const std::unique_ptr<UIDNA, Closer> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, Closer> made(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                                            UIDNA_NONTRANSITIONAL_TO_ASCII |
                                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                                        &status));
    // A failed open leaves a null pointer for the life of the process, so every later call throws
    // instead of opening again.
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  if (!idna) throw Error("IDNA is unavailable");

  // Errors that only the checks we leave off would raise.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // A first guess at the size. On overflow ICU returns the length it needs, and the second attempt
  // uses exactly that.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                            out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<size_t>(length));
      continue;
    }
    // Any failure status, or any error bit outside kIgnored, rejects the domain. A second overflow
    // also ends here as a failure.
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) throw Error("invalid domain");
    out.resize(static_cast<size_t>(length));
    break;
  }
  if (out.empty()) throw Error("invalid domain");
  return out;
}

bool is_forbidden_host(char c) {
  // sizeof - 1 drops only the terminator, so the leading NUL stays in the view and '\0' counts as
  // forbidden.
  static constexpr char kForbidden[] = "\0\t\n\r #/:<>?@[\\]^|";
  return std::string_view(kForbidden, sizeof kForbidden - 1).find(c) != std::string_view::npos;
}

bool is_forbidden_domain(char c) {
  auto b = static_cast<unsigned char>(c);
  // Domains forbid C0 controls, '%' and DEL in addition to the host set.
  return is_forbidden_host(c) || b < 0x20 || c == '%' || b == 0x7f;
}

// An IPv4 number: decimal, "0x" hexadecimal or "0" octal. Values past 2^32 saturate, since
// the caller refuses them anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // "0x" or "0X" means hex, and a leading "0" with more after it means octal. "0x" alone is 0, and
  // "0" alone is decimal 0.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : s) {
    bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
    if (!ok) return std::nullopt;
    // The cap at 2^33 keeps value * 16 within 64 bits. Any value that large fails the range checks
    // in parse_ipv4.
    value = std::min<uint64_t>(value * radix + hex_digit_value(c), uint64_t{1} << 33);
  }
  return value;
}

// Only the last label counts, after one trailing empty label is ignored. "a.09" ends in a number
// because it is all digits, even though it then fails as octal; "." does not.
bool ends_in_a_number(std::string_view s) {
  std::vector<std::string_view> parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  return digits || parse_ipv4_number(last).has_value();
}

std::string parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts = split_dots(s);
  // One trailing dot is allowed, so "1.2.3.4." has four parts.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) throw Error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<uint64_t> n = parse_ipv4_number(part);
    if (!n) throw Error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  // Every part but the last must be 0–255.
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) throw Error("invalid IPv4 address");
  // The last part fills the remaining bytes, so it must be below 256^(5 - count). For example,
  // "1.65535" has two parts, is below 2^24, and gives 1.0.255.255.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) throw Error("invalid IPv4 address");
  uint64_t address = numbers.back();
  // The leading parts take the top bytes in order.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift > 0) out += '.';
  }
  return out;
}

std::array<uint16_t, 8> parse_ipv6(std::string_view s) {
  const Error invalid("invalid IPv6 address");
  std::array<uint16_t, 8> address{};
  size_t piece = 0, p = 0;
  // The piece index where "::" stood. For "1::2", piece 0 gets 1, compress is 2 and piece 2 gets
  // 2, which the final swap moves to piece 7.
  std::optional<size_t> compress;
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') throw invalid;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // More than eight pieces fail.
    if (piece == 8) throw invalid;
    if (at(p) == ':') {
      if (compress) throw invalid;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits make a piece. A fifth leaves p on a hex digit, which fails below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_digit_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // A '.' means the digits just read began an embedded IPv4 address. p goes back over them, and
    // the four numbers fill two pieces, so piece may be at most 6.
    if (at(p) == '.') {
      if (length == 0 || piece > 6) throw invalid;
      p -= length;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) throw invalid;
          ++p;
        }
        if (!is_digit(at(p))) throw invalid;
        std::optional<unsigned> v4;
        while (is_digit(at(p))) {
          unsigned digit = at(p) - '0';
          // A number that is already 0 takes no further digit, so "01" fails while "0" and "10"
          // pass.
          if (v4 == 0u) throw invalid;  // no leading zeros
          v4 = v4 ? *v4 * 10 + digit : digit;
          if (*v4 > 255) throw invalid;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) throw invalid;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' at the end, as in "1:", fails.
      if (at(p) == kEof) throw invalid;
    } else if (at(p) != kEof) {
      throw invalid;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // swaps is the number of pieces written after "::". They are swapped, last first, into the
    // highest positions, leaving zeros where "::" stood; without "::" all eight pieces are needed.
    size_t swaps = piece - *compress;
    for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps)
      std::swap(address[piece], address[*compress + swaps - 1]);
  } else if (piece != 8) {
    throw invalid;
  }
  return address;
}

// Hexadecimal pieces with the first longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // best_len starts at 1, so only runs of two or more zero pieces are compressed. The strict '>'
  // keeps the first of equally long runs, and [1,0,0,2,0,0,0,3] gives "[1:0:0:2::3]".
  size_t best_start = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The ':' after the previous piece is already written, so a run in the middle needs one more
      // and a run at the start needs both. A run reaching piece 7 writes nothing further, as in
      // "[1::]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool started = false;
    // Leading zero digits are dropped, but a zero piece keeps one digit.
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (address[i] >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' not followed by two hex digits stays as it is, as in "%zz" or a final "%4".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') throw Error("invalid IPv6 address");
    return serialize_ipv6(parse_ipv6(input.substr(1, input.size() - 2)));
  }
  if (!special) {
    // Opaque hosts keep '%' and other printable bytes as they are and percent-encode the rest.
    for (char c : input)
      if (is_forbidden_host(c)) throw Error("invalid host character");
    std::string out;
    for (char c : input) {
      auto b = static_cast<unsigned char>(c);
      if (b >= 0x20 && b < 0x7f) {
        out += c;
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += {'%', kHex[b >> 4], kHex[b & 0xf]};
      }
    }
    return out;
  }
  // Decoding comes first, so "%41" in a domain becomes 'A' and then 'a'.
  std::string ascii = domain_to_ascii(percent_decode(input));
  for (char c : ascii)
    if (is_forbidden_domain(c)) throw Error("invalid domain character");
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

}  // namespace common::detail
