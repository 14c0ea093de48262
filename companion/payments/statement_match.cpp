#include "companion/payments/statement_match.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/text.h"
#include "common/utf8.h"
#include "companion/payments/invoice_fields.h"

namespace companion::payments {
namespace {

using nlohmann::json;

constexpr std::string_view kByReference = "reference_and_amount";
constexpr std::string_view kByAmount = "unique_amount";
constexpr std::string_view kAmountDiffers = "reference_matched_amount_differs";
constexpr std::string_view kAmbiguous = "ambiguous_amount";

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/// A needle looked for as a whole word: no ASCII letter or digit right before or after it, so
/// that INV-7 is not found inside INV-70 or XINV-7. Every occurrence counts, overlapping ones
/// included (XINV-1 INV-1 is found at its second). One pass over the haystack (Knuth-Morris-Pratt,
/// skipping to the needle's first byte where nothing is under way), so a search costs the
/// haystack's length whatever the needle: restarting after each occurrence that is no word would
/// cost their product on a reference of one repeated letter.
class WholeWord {
 public:
  explicit WholeWord(std::string needle) : needle_(std::move(needle)), border_(needle_.size()) {
    // border_[i]: the length of the longest proper prefix of needle_[0..i] that also ends it.
    for (size_t i = 1, k = 0; i < needle_.size(); ++i) {
      while (k > 0 && needle_[i] != needle_[k]) k = border_[k - 1];
      if (needle_[i] == needle_[k]) ++k;
      border_[i] = k;
    }
  }

  bool in(std::string_view haystack) const {
    const size_t m = needle_.size();
    if (m == 0 || m > haystack.size()) return false;
    size_t k = 0;  // bytes of the needle matched so far
    for (size_t i = 0; i < haystack.size(); ++i) {
      if (k == 0) {
        const void* next = std::memchr(haystack.data() + i, needle_[0], haystack.size() - i);
        if (next == nullptr) return false;
        i = static_cast<size_t>(static_cast<const char*>(next) - haystack.data());
      }
      while (k > 0 && haystack[i] != needle_[k]) k = border_[k - 1];
      if (haystack[i] == needle_[k]) ++k;
      if (k < m) continue;
      const size_t at = i + 1 - m;
      const bool starts = at == 0 || !ascii_alnum(haystack[at - 1]);
      const bool ends = i + 1 == haystack.size() || !ascii_alnum(haystack[i + 1]);
      if (starts && ends) return true;
      k = border_[m - 1];
    }
    return false;
  }

  bool empty() const { return needle_.empty(); }

 private:
  std::string needle_;
  std::vector<size_t> border_;
};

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

ReviewList::ReviewList(const std::vector<BankTransaction>& transactions,
                       const std::vector<InvoiceCandidate>& candidates)
    : transactions_(&transactions), candidates_(&candidates) {}

void ReviewList::add_amount_differs(size_t t, size_t c) {
  // One transaction's entries of pass 1 come one after another: they share its run.
  if (runs_.empty() || runs_.back().ambiguous || runs_.back().transaction != t)
    runs_.push_back({static_cast<uint32_t>(t), false, positions_.size(), 0});
  positions_.push_back(static_cast<uint32_t>(c));
  ++runs_.back().count;
  ++size_;
}

void ReviewList::add_ambiguous(size_t t, const std::vector<uint32_t>& owed) {
  const uint64_t amount = static_cast<uint64_t>((*transactions_)[t].amount_pence);
  auto [shared, added] = owed_run_.try_emplace(amount, runs_.size());
  if (!added) {
    const Run& earlier = runs_[shared->second];
    const auto from = positions_.begin() + static_cast<ptrdiff_t>(earlier.first);
    if (earlier.count == owed.size() && std::equal(owed.begin(), owed.end(), from)) {
      runs_.push_back({static_cast<uint32_t>(t), true, earlier.first, earlier.count});
      size_ += owed.size();
      return;
    }
    shared->second = runs_.size();
  }
  runs_.push_back({static_cast<uint32_t>(t), true, positions_.size(), owed.size()});
  positions_.insert(positions_.end(), owed.begin(), owed.end());
  size_ += owed.size();
}

template <typename Visit>
void ReviewList::visit(Visit&& each) const {
  for (const Run& run : runs_) {
    const BankTransaction& transaction = (*transactions_)[run.transaction];
    for (size_t i = run.first; i < run.first + run.count; ++i) {
      const InvoiceCandidate& candidate = (*candidates_)[positions_[i]];
      if (run.ambiguous)
        each(ReviewPayment{candidate.invoice_number, candidate.amount_pence, candidate.amount_pence,
                           transaction.reference, kAmbiguous});
      else
        each(ReviewPayment{candidate.invoice_number, candidate.amount_pence,
                           static_cast<uint64_t>(std::max<int64_t>(transaction.amount_pence, 0)),
                           transaction.reference, kAmountDiffers});
    }
  }
}

std::vector<ReviewPayment> ReviewList::entries() const {
  std::vector<ReviewPayment> out;
  out.reserve(size_);
  visit([&](const ReviewPayment& entry) { out.push_back(entry); });
  return out;
}

size_t ReviewList::json_text_size() const {
  // An entry's text is that of its record with empty texts and zero amounts, plus what its texts
  // and amounts add; the record itself decides the rest, so the count follows its keys.
  auto blank_size = [](std::string_view reason) {
    return common::json_text_size(json(ReviewPayment{"", 0, 0, "", reason}));
  };
  const size_t blank_differs = blank_size(kAmountDiffers);
  const size_t blank_ambiguous = blank_size(kAmbiguous);
  auto added = [](uint64_t amount) { return std::to_string(amount).size() - 1; };
  // Each candidate's number is measured once, not once per entry that names it.
  std::vector<size_t> number_sizes(candidates_->size());
  for (size_t c = 0; c < candidates_->size(); ++c)
    number_sizes[c] = common::json_quoted_size((*candidates_)[c].invoice_number) - 2;

  size_t total = 2 + (size_ == 0 ? 0 : size_ - 1);  // brackets and commas
  for (const Run& run : runs_) {
    const BankTransaction& transaction = (*transactions_)[run.transaction];
    const size_t reference = common::json_quoted_size(transaction.reference) - 2;
    const size_t received = added(static_cast<uint64_t>(std::max<int64_t>(transaction.amount_pence, 0)));
    for (size_t i = run.first; i < run.first + run.count; ++i) {
      const size_t c = positions_[i];
      const size_t expected = added((*candidates_)[c].amount_pence);
      total += (run.ambiguous ? blank_ambiguous + 2 * expected : blank_differs + expected + received) +
               number_sizes[c] + reference;
    }
  }
  return total;
}

MatchOutcome match_transactions(const std::vector<BankTransaction>& transactions,
                                const std::vector<InvoiceCandidate>& candidates, std::string_view now) {
  MatchOutcome outcome{{}, ReviewList(transactions, candidates)};
  // Credits that name an invoice but carry another amount: held for review, never matched by
  // amount alone.
  std::vector<bool> used_transaction(transactions.size()), held(transactions.size());

  // Candidates that carry the same number (in any letter case) are one invoice: once any of them
  // is paid, all of them are, so no invoice is ever matched twice.
  std::vector<WholeWord> needles;
  std::vector<size_t> invoice_of(candidates.size());
  std::unordered_map<std::string, size_t> first_with_number;
  needles.reserve(candidates.size());
  for (size_t c = 0; c < candidates.size(); ++c) {
    std::string needle = common::ascii_upper(common::trim_white_space(candidates[c].invoice_number));
    invoice_of[c] = first_with_number.try_emplace(needle, c).first->second;
    needles.emplace_back(std::move(needle));
  }
  std::vector<bool> paid(candidates.size());
  auto used_candidate = [&](size_t c) { return paid[invoice_of[c]]; };
  auto pay = [&](size_t t, size_t c) { used_transaction[t] = paid[invoice_of[c]] = true; };

  for (size_t t = 0; t < transactions.size(); ++t) {
    const BankTransaction& transaction = transactions[t];
    const std::string haystack = common::ascii_upper(transaction.reference);
    for (size_t c = 0; c < candidates.size() && !used_transaction[t]; ++c) {
      if (used_candidate(c) || needles[c].empty() || !needles[c].in(haystack)) continue;
      const InvoiceCandidate& candidate = candidates[c];
      if (same_amount(transaction, candidate)) {
        outcome.matched.push_back({candidate.invoice_number, static_cast<uint64_t>(transaction.amount_pence),
                                   paid_at(transaction, now), transaction.reference, kByReference});
        pay(t, c);
      } else {
        outcome.review.add_amount_differs(t, c);
        held[t] = true;
      }
    }
  }

  // The invoice each candidate is, marked with the last transaction that counted it.
  std::vector<size_t> counted_for(candidates.size(), transactions.size());
  std::vector<uint32_t> owed;
  for (size_t t = 0; t < transactions.size(); ++t) {
    if (used_transaction[t] || held[t]) continue;
    const BankTransaction& transaction = transactions[t];
    // Invoices owed this amount, each counted once however many candidates carry its number.
    owed.clear();
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (used_candidate(c) || !same_amount(transaction, candidates[c]) || counted_for[invoice_of[c]] == t)
        continue;
      counted_for[invoice_of[c]] = t;
      owed.push_back(static_cast<uint32_t>(c));
    }
    size_t free_credits = 0;
    for (size_t u = 0; u < transactions.size(); ++u)
      if (!used_transaction[u] && !held[u] && transactions[u].amount_pence == transaction.amount_pence)
        ++free_credits;

    if (owed.size() == 1 && free_credits == 1) {
      const InvoiceCandidate& candidate = candidates[owed.front()];
      outcome.matched.push_back({candidate.invoice_number, static_cast<uint64_t>(transaction.amount_pence),
                                 paid_at(transaction, now), transaction.reference, kByAmount});
      pay(t, owed.front());
    } else if (owed.size() >= 2) {
      outcome.review.add_ambiguous(t, owed);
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

void to_json(json& out, const ReviewList& list) {
  out = json::array();
  out.get_ref<json::array_t&>().reserve(list.size());
  list.visit([&](const ReviewPayment& entry) { out.push_back(entry); });
}

void to_json(json& out, const ReviewPayment& p) {
  out = json{{"invoiceNumber", p.invoice_number},
             {"expectedPence", p.expected_pence},
             {"receivedPence", p.received_pence},
             {"reference", p.reference},
             {"reason", p.reason}};
}

}  // namespace companion::payments
