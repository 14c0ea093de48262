// CSV statements, CSV rows and money text from arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "companion/payments/bank_statement.h"
#include "fuzz/statement_checks.h"

using namespace companion::payments;

namespace {

/// Money text from pence in the plain form: optional minus, whole pounds, two decimals.
std::string money_text(int64_t pence) {
  const bool negative = pence < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(pence) : static_cast<uint64_t>(pence);
  std::string cents = std::to_string(magnitude % 100);
  if (cents.size() < 2) cents.insert(0, "0");
  return (negative ? "-" : "") + std::to_string(magnitude / 100) + "." + cents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    fuzz::check_credits(parse_bank_csv(text));
  } catch (const common::Error&) {
  }

  if (size <= 8000) {
    try {
      auto fields = parse_csv_row(text);
      fuzz::require(!fields.empty() && fields.size() <= 64, "row field count");
    } catch (const common::Error&) {
    }
  }

  if (size <= 64) {
    if (auto pence = parse_signed_pence(text)) {
      fuzz::require(parse_signed_pence(money_text(*pence)) == pence, "money text does not read back");
    }
  }
  return 0;
}
