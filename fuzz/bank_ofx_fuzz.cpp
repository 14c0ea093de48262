// OFX and QFX statements and their element reader from arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"
#include "companion/payments/bank_statement.h"
#include "fuzz/statement_checks.h"

using namespace companion::payments;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Parse failures thrown as common::Error are accepted outcomes. Any other exception, or a failed
  // check, ends the run.
  try {
    fuzz::check_credits(parse_bank_ofx(text));
  } catch (const common::Error&) {
  }

  // Each tag is looked up using both the raw input and its ASCII-uppercased copy. Any value found
  // must be no longer than the input.
  const std::string upper = common::ascii_upper(text);
  for (std::string_view tag : {"TRNAMT", "NAME", "DTPOSTED"}) {
    if (auto value = extract_ofx_tag(text, upper, tag))
      fuzz::require(value->size() <= size, "value longer than text");
  }
  // For any input at all, the normalized date must be empty or exactly ten characters long.
  const std::string date = normalize_ofx_date(text);
  fuzz::require(date.empty() || date.size() == 10, "date length");
  return 0;
}
