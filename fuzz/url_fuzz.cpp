// URLs, references against a base and form bodies from arbitrary bytes. The first byte picks
// what the rest is: a URL alone, or a base and a reference split at the first newline.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/url.h"
#include "fuzz/require.h"

namespace {

using fuzz::require;

std::optional<common::Url> parse(std::string_view text, const common::Url* base = nullptr) {
  try {
    return common::Url::parse(text, base);
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

/// What the parser promises of a URL it accepted: its text reads back as the same URL, of the
/// same origin.
void check(const common::Url& url) {
  const std::string text = url.text();
  std::optional<common::Url> again = parse(text);
  require(again.has_value(), "the text of a parsed URL does not parse", text);
  require(again->text() == text, "the text of a parsed URL reads back differently", text);
  require(again->origin() == url.origin(), "a URL and its read-back text differ in origin", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto url = parse(text)) check(*url);
      break;
    case 1: {
      const size_t newline = text.find('\n');
      if (newline == std::string_view::npos) break;
      std::optional<common::Url> base = parse(text.substr(0, newline));
      if (!base) break;
      if (auto url = parse(text.substr(newline + 1), &*base)) check(*url);
      break;
    }
    default: {
      const auto pairs = common::form_decode(text);
      require(common::form_decode(common::form_encode(pairs)) == pairs, "a form body does not read back",
              text);
      break;
    }
  }
  return 0;
}
