#pragma once
// Statement matching: which open invoices the credits of a bank statement pay.
//
// Pure: no files, no network, no shared state. Certain matches (the invoice number in the
// reference with the right amount, or an amount that only one open invoice and one free credit
// share) are kept apart from the cases a person has to decide.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "companion/payments/bank_statement.h"

namespace companion::payments {

/// An invoice that may still be open.
struct InvoiceCandidate {
  std::string invoice_number;  ///< trimmed, not empty
  uint64_t amount_pence = 0;   ///< greater than zero
  bool operator==(const InvoiceCandidate&) const = default;
};

/// A credit accepted as the payment of an invoice.
struct MatchedPayment {
  std::string invoice_number;
  uint64_t amount_pence = 0;  ///< the credit's amount
  std::string paid_at;        ///< RFC 3339
  std::string reference;
  std::string match_kind;  ///< "reference_and_amount" or "unique_amount"
  bool operator==(const MatchedPayment&) const = default;
};

/// A case for the user to decide.
struct ReviewPayment {
  std::string invoice_number;
  uint64_t expected_pence = 0;  ///< the invoice's amount
  uint64_t received_pence = 0;  ///< the credit's amount
  std::string reference;
  std::string reason;  ///< "reference_matched_amount_differs" or "ambiguous_amount"
  bool operator==(const ReviewPayment&) const = default;
};

struct MatchOutcome {
  std::vector<MatchedPayment> matched;
  std::vector<ReviewPayment> review;
};

/// The open invoices of a request body's `invoices` array, in array order. Elements that are
/// void or paid, or lack a usable number or a positive integer amount, are left out silently.
std::vector<InvoiceCandidate> parse_invoice_candidates(const nlohmann::json& body);

/// Matches credits to candidates: first by the invoice number in the reference (as a whole word)
/// with an equal amount, then by an amount that exactly one free credit and one free candidate
/// share. A credit that names an invoice but carries another amount is listed for review and
/// takes no part in matching by amount: a payment that names one invoice never pays another by
/// amount alone. `now` (RFC 3339) is the paid time of credits without a year-month-day date.
MatchOutcome match_transactions(const std::vector<BankTransaction>& transactions,
                                const std::vector<InvoiceCandidate>& candidates, std::string_view now);

/// The JSON records of the match reply (camel-case keys).
void to_json(nlohmann::json& json, const MatchedPayment& payment);
void to_json(nlohmann::json& json, const ReviewPayment& payment);

}  // namespace companion::payments
