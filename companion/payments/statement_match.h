#pragma once
// Statement matching: which open invoices the credits of a bank statement pay.
//
// Pure: no files, no network, no shared state. Certain matches (the invoice number in the
// reference with the right amount, or an amount that only one open invoice and one free credit
// share) are kept apart from the cases a person has to decide.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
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

/// A credit accepted as the payment of an invoice. Its texts but `paid_at` are views into the
/// credits and candidates that the match was given.
struct MatchedPayment {
  std::string_view invoice_number;
  uint64_t amount_pence = 0;  ///< the credit's amount
  std::string paid_at;        ///< RFC 3339
  std::string_view reference;
  std::string_view match_kind;  ///< "reference_and_amount" or "unique_amount"
  bool operator==(const MatchedPayment&) const = default;
};

/// A case for the user to decide, as views into the credits and candidates of the match.
struct ReviewPayment {
  std::string_view invoice_number;
  uint64_t expected_pence = 0;  ///< the invoice's amount
  uint64_t received_pence = 0;  ///< the credit's amount
  std::string_view reference;
  std::string_view reason;  ///< "reference_matched_amount_differs" or "ambiguous_amount"
  bool operator==(const ReviewPayment&) const = default;
};

/// The cases for the user to decide, in the order the passes give them, held as positions in the
/// credits and candidates of the match (which must outlive the list). A credit that several
/// candidates are owed gives one entry per candidate, each carrying the credit's reference: the
/// list keeps them as one record, so that it can be counted and its reply sized before a single
/// entry is built.
class ReviewList {
 public:
  ReviewList(const std::vector<BankTransaction>& transactions,
             const std::vector<InvoiceCandidate>& candidates);

  /// Transaction `t` names candidate `c` but carries another amount.
  void add_amount_differs(size_t t, size_t c);
  /// Transaction `t` could pay any of `owed` (candidate positions, in list order).
  void add_ambiguous(size_t t, const std::vector<uint32_t>& owed);

  /// The number of entries.
  size_t size() const { return size_; }
  /// Every entry, in order.
  std::vector<ReviewPayment> entries() const;
  /// The length of the list's compact JSON text, counted without writing it.
  size_t json_text_size() const;

 private:
  friend void to_json(nlohmann::json& json, const ReviewList& list);
  struct Run {
    uint32_t transaction;
    bool ambiguous;
    size_t first;  ///< of its candidates in positions_
    size_t count;
  };
  template <typename Visit>
  void visit(Visit&& each) const;

  const std::vector<BankTransaction>* transactions_;
  const std::vector<InvoiceCandidate>* candidates_;
  std::vector<Run> runs_;
  std::vector<uint32_t> positions_;
  size_t size_ = 0;
  /// The candidates of the latest ambiguous run of each amount, which the next credit of that
  /// amount shares while they stay the same.
  std::unordered_map<uint64_t, size_t> owed_run_;
};

struct MatchOutcome {
  std::vector<MatchedPayment> matched;
  ReviewList review;
};

/// The open invoices of a request body's `invoices` array, in array order. Elements that are
/// void or paid, or lack a usable number or a positive integer amount, are left out silently.
std::vector<InvoiceCandidate> parse_invoice_candidates(const nlohmann::json& body);

/// Matches credits to candidates: first by the invoice number in the reference (as a whole word)
/// with an equal amount, then by an amount that exactly one free credit and one free candidate
/// share. A credit that names an invoice but carries another amount is listed for review and
/// takes no part in matching by amount: a payment that names one invoice never pays another by
/// amount alone. `now` (RFC 3339) is the paid time of credits without a year-month-day date.
/// The outcome holds views into `transactions` and `candidates`, which must outlive it.
MatchOutcome match_transactions(const std::vector<BankTransaction>& transactions,
                                const std::vector<InvoiceCandidate>& candidates, std::string_view now);

/// The JSON records of the match reply (camel-case keys).
void to_json(nlohmann::json& json, const MatchedPayment& payment);
void to_json(nlohmann::json& json, const ReviewPayment& payment);
void to_json(nlohmann::json& json, const ReviewList& list);

}  // namespace companion::payments
