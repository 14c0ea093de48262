// Spoken job descriptions and money texts from arbitrary bytes. The first byte sets the VAT
// flag and the template; the rest is the transcript.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/utf8.h"
#include "companion/voice_bridge/money_words.h"
#include "companion/voice_bridge/voice_quote.h"
#include "fuzz/require.h"

using namespace companion::voice_quote;

namespace {

using fuzz::require;

/// An amount text is 1 to 9 pound digits, '.' and two pence digits, and reads back as itself.
void check_amount(const std::string& amount) {
  const size_t dot = amount.find('.');
  require(dot >= 1 && dot <= 9 && amount.size() == dot + 3, "amount text of the wrong shape");
  for (size_t i = 0; i < amount.size(); ++i)
    require(i == dot || (amount[i] >= '0' && amount[i] <= '9'), "amount text with a non-digit");
  require(normalize_money(amount) == amount, "amount text does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 24000) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (text.size() <= 64) {
    if (auto amount = normalize_money(text)) check_amount(*amount);
  }
  if (auto found = extract_money(text).amount) check_amount(*found);

  // The route gets its transcript from a JSON string, so always as UTF-8; what it answers must
  // be UTF-8 too, or the reply cannot be written.
  if (!common::is_valid_utf8(text)) return 0;
  static const char* const kTemplates[] = {"Trade", "Plain", "Modern", "Other"};
  const nlohmann::json body = {{"transcript", text},
                               {"vatRegistered", (data[0] & 1) != 0},
                               {"template", kTemplates[(data[0] >> 1) % 4]}};
  nlohmann::json reply;
  try {
    reply = handle_quote(body);
  } catch (const common::Error&) {
    return 0;
  }
  try {
    (void)reply.dump();
  } catch (const nlohmann::json::exception&) {
    require(false, "the reply holds text that is not UTF-8");
  }
  for (const auto& line : reply.at("quote").at("lines")) {
    const std::string& price = line.at("unitPrice").get_ref<const std::string&>();
    if (price.empty()) continue;
    check_amount(price);
  }
  return 0;
}
