#pragma once
// Bank statements: the credits of a GBP statement exported as CSV, OFX or QFX.
//
// Pure functions over text: they touch no files and no shared state. A statement that breaks a
// rule fails as a whole with a short message (common::Error); no partial list is returned.
// Money is whole pence from the text to the result; no floating point is involved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace companion::payments {

/// One credit of a statement.
struct BankTransaction {
  std::string date;          ///< booking date as parsed, normally YYYY-MM-DD
  std::string reference;     ///< cleaned by safe_statement_reference, may be empty
  int64_t amount_pence = 0;  ///< always greater than zero
  bool operator==(const BankTransaction&) const = default;
};

/// Largest statement text either parser reads, in bytes.
inline constexpr size_t kMaxStatementBytes = 2'000'000;

/// The credits of a CSV export, in statement order. The header row names the columns (date,
/// amount or money in, optional currency and reference columns). Throws on the first fault.
std::vector<BankTransaction> parse_bank_csv(std::string_view text);

/// The credits of an OFX or QFX statement (SGML style with unclosed elements, or XML style), in
/// statement order. Throws on the first fault.
std::vector<BankTransaction> parse_bank_ofx(std::string_view text);

/// One CSV row split at commas, with double-quoted fields; every field trimmed. Throws
/// "Malformed CSV quoting" or "Too many CSV columns".
std::vector<std::string> parse_csv_row(std::string_view line);

/// A money amount ("£1,234.56", "-12.5", ".50") in pence; nullopt when the text is not one
/// ("(12.00)", "12.345", "1e3") or does not fit 64 bits.
std::optional<int64_t> parse_signed_pence(std::string_view text);

/// A reference safe to show and to paste into a spreadsheet: control, zero-width and direction
/// characters become spaces, the ends are trimmed, and a leading = + - @ gets an apostrophe.
std::string safe_statement_reference(std::string_view text);

/// The value of element `tag` (upper case) in `text`; `upper` is `text` in ASCII upper case, so
/// element names match in any case while the value keeps its own. Closed elements give
/// everything up to the closing tag, unclosed ones the rest of the line. Trimmed.
std::optional<std::string> extract_ofx_tag(std::string_view text, std::string_view upper,
                                           std::string_view tag);

/// "YYYY-MM-DD" from an OFX date such as 20240115120000.000[0:GMT]; empty when the text does not
/// start with eight digits.
std::string normalize_ofx_date(std::string_view text);

}  // namespace companion::payments
