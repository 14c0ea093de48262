#include "companion/payments/statement_match.h"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/utf8.h"
#include "companion/payments/invoice_fields.h"

namespace companion::payments {
namespace {

using nlohmann::json;

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/// Whether `needle` occurs in `haystack` with no ASCII letter or digit right before or after it,
/// so that INV-7 is not found inside INV-70 or XINV-7.
bool contains_word(std::string_view haystack, std::string_view needle) {
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) {
    const size_t end = at + needle.size();
    const bool starts = at == 0 || !ascii_alnum(haystack[at - 1]);
    const bool ends = end == haystack.size() || !ascii_alnum(haystack[end]);
    if (starts && ends) return true;
  }
  return false;
}

bool same_amount(const BankTransaction& transaction, const InvoiceCandidate& candidate) {
  return transaction.amount_pence > 0 &&
         static_cast<uint64_t>(transaction.amount_pence) == candidate.amount_pence;
}

/// Noon UTC on the booking day when the date is a plain year-month-day, else `now`.
std::string paid_at(const BankTransaction& transaction, std::string_view now) {
  const std::string& date = transaction.date;
  if (date.size() == 10 && date[4] == '-' && date[7] == '-') return date + "T12:00:00Z";
  return std::string(now);
}

bool closed_status(const json& invoice) {
  auto it = invoice.find("status");
  if (it == invoice.end() || !it->is_string()) return false;
  const std::string& word = it->get_ref<const std::string&>();
  return common::equal_ignoring_ascii_case(word, "void") || common::equal_ignoring_ascii_case(word, "paid");
}

}  // namespace

std::vector<InvoiceCandidate> parse_invoice_candidates(const json& body) {
  std::vector<InvoiceCandidate> candidates;
  if (!body.is_object()) return candidates;
  auto invoices = body.find("invoices");
  if (invoices == body.end() || !invoices->is_array()) return candidates;
  for (const json& invoice : *invoices) {
    if (!invoice.is_object() || closed_status(invoice)) continue;
    const std::optional<std::string> number = invoice_number_field(invoice);
    if (!number) continue;
    const std::string_view trimmed = common::trim_white_space(*number);
    const std::optional<uint64_t> amount = amount_pence_field(invoice);
    if (trimmed.empty() || !amount || *amount == 0) continue;
    candidates.push_back({std::string(trimmed), *amount});
  }
  return candidates;
}

MatchOutcome match_transactions(const std::vector<BankTransaction>& transactions,
                                const std::vector<InvoiceCandidate>& candidates, std::string_view now) {
  MatchOutcome outcome;
  // Credits that name an invoice but carry another amount: held for review, never matched by
  // amount alone.
  std::vector<bool> used_transaction(transactions.size()), held(transactions.size());

  // Candidates that carry the same number (in any letter case) are one invoice: once any of them
  // is paid, all of them are, so no invoice is ever matched twice.
  std::vector<std::string> needles;
  std::vector<size_t> invoice_of(candidates.size());
  std::unordered_map<std::string, size_t> first_with_number;
  needles.reserve(candidates.size());
  for (size_t c = 0; c < candidates.size(); ++c) {
    needles.push_back(common::ascii_upper(common::trim_white_space(candidates[c].invoice_number)));
    invoice_of[c] = first_with_number.try_emplace(needles.back(), c).first->second;
  }
  std::vector<bool> paid(candidates.size());
  auto used_candidate = [&](size_t c) { return paid[invoice_of[c]]; };
  auto pay = [&](size_t t, size_t c) { used_transaction[t] = paid[invoice_of[c]] = true; };

  for (size_t t = 0; t < transactions.size(); ++t) {
    const BankTransaction& transaction = transactions[t];
    const std::string haystack = common::ascii_upper(transaction.reference);
    for (size_t c = 0; c < candidates.size() && !used_transaction[t]; ++c) {
      if (used_candidate(c) || needles[c].empty() || !contains_word(haystack, needles[c])) continue;
      const InvoiceCandidate& candidate = candidates[c];
      if (same_amount(transaction, candidate)) {
        outcome.matched.push_back({candidate.invoice_number, static_cast<uint64_t>(transaction.amount_pence),
                                   paid_at(transaction, now), transaction.reference, "reference_and_amount"});
        pay(t, c);
      } else {
        outcome.review.push_back({candidate.invoice_number, candidate.amount_pence,
                                  static_cast<uint64_t>(std::max<int64_t>(transaction.amount_pence, 0)),
                                  transaction.reference, "reference_matched_amount_differs"});
        held[t] = true;
      }
    }
  }

  for (size_t t = 0; t < transactions.size(); ++t) {
    if (used_transaction[t] || held[t]) continue;
    const BankTransaction& transaction = transactions[t];
    // Invoices owed this amount, each counted once however many candidates carry its number.
    std::vector<size_t> owed;
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (used_candidate(c) || !same_amount(transaction, candidates[c])) continue;
      const bool counted =
          std::any_of(owed.begin(), owed.end(), [&](size_t o) { return invoice_of[o] == invoice_of[c]; });
      if (!counted) owed.push_back(c);
    }
    size_t free_credits = 0;
    for (size_t u = 0; u < transactions.size(); ++u)
      if (!used_transaction[u] && !held[u] && transactions[u].amount_pence == transaction.amount_pence)
        ++free_credits;

    if (owed.size() == 1 && free_credits == 1) {
      const InvoiceCandidate& candidate = candidates[owed.front()];
      outcome.matched.push_back({candidate.invoice_number, static_cast<uint64_t>(transaction.amount_pence),
                                 paid_at(transaction, now), transaction.reference, "unique_amount"});
      pay(t, owed.front());
    } else if (owed.size() >= 2) {
      for (size_t c : owed)
        outcome.review.push_back({candidates[c].invoice_number, candidates[c].amount_pence,
                                  candidates[c].amount_pence, transaction.reference, "ambiguous_amount"});
    }
  }
  return outcome;
}

void to_json(json& out, const MatchedPayment& p) {
  out = json{{"invoiceNumber", p.invoice_number},
             {"amountPence", p.amount_pence},
             {"paidAt", p.paid_at},
             {"reference", p.reference},
             {"matchKind", p.match_kind}};
}

void to_json(json& out, const ReviewPayment& p) {
  out = json{{"invoiceNumber", p.invoice_number},
             {"expectedPence", p.expected_pence},
             {"receivedPence", p.received_pence},
             {"reference", p.reference},
             {"reason", p.reason}};
}

}  // namespace companion::payments
