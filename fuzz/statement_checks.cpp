/*
 * Checks what must hold of a list of parsed bank credits. Each credit's amount, date and reference
 * are checked while invoices are built from the credits. The credits are then matched against
 * those invoices, and the matches and the review list's counted text size are checked. Any failed
 * check aborts through require.
 */
#include "fuzz/statement_checks.h"

#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/utf8.h"
#include "companion/payments/statement_match.h"

namespace fuzz {
namespace {

using companion::payments::BankTransaction;
using companion::payments::InvoiceCandidate;

// Control characters (C0, DEL, C1) and invisible Unicode format characters such as zero-width and
// direction marks, word joiners and the byte order mark.
bool hidden(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

void check_reference(const std::string& reference) {
  require(common::is_valid_utf8(reference), "reference is not UTF-8");
  require(common::trim_white_space(reference) == reference, "reference is not trimmed");
  // A cell starting with =, +, - or @ would be read by a spreadsheet as a formula.
  require(reference.empty() || std::string_view("=+-@").find(reference[0]) == std::string_view::npos,
          "reference starts a spreadsheet formula");
  for (char32_t c : common::utf8_decode(reference)) require(!hidden(c), "reference holds a hidden character");
}

void check_date(const std::string& date) {
  // Only the shape is checked: at most ten characters, all digits except exactly two hyphens, so
  // "1-2-3" passes.
  require(!date.empty() && date.size() <= 10, "date length");
  require(std::count(date.begin(), date.end(), '-') == 2, "date is not year-month-day");
  require(std::all_of(date.begin(), date.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); }),
          "date holds other characters");
}

}  // namespace

void check_credits(const std::vector<BankTransaction>& credits) {
  require(credits.size() <= 2000, "more than 2,000 credits");
  std::vector<InvoiceCandidate> invoices;
  for (size_t i = 0; i < credits.size(); ++i) {
    require(credits[i].amount_pence > 0, "credit not positive");
    check_date(credits[i].date);
    check_reference(credits[i].reference);
    // Invoices that some references may name, owed the credit's amount or a penny more.
    invoices.push_back(
        {"INV-" + std::to_string(i % 5), static_cast<uint64_t>(credits[i].amount_pence) + i % 2});
  }
  auto outcome = companion::payments::match_transactions(credits, invoices, "2026-01-01T00:00:00+00:00");
  require(outcome.matched.size() <= credits.size(), "more matches than credits");
  std::set<std::string> paid;
  for (const auto& m : outcome.matched) {
    // insert returns false for a number already paid, which catches two credits settling one
    // invoice.
    require(paid.insert(std::string(m.invoice_number)).second, "an invoice matched twice");
    require(m.amount_pence > 0, "a match without money");
  }
  // The reply is sized from this count before it is built: it must be the text's own length.
  require(outcome.review.json_text_size() == common::json_text(nlohmann::json(outcome.review)).size(),
          "the review list's text is not the size counted");
}

}  // namespace fuzz
