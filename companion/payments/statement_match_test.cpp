/*
 * Checks the statement matcher and the invoice parser through tables of cases. Each case in
 * Outcomes runs match_transactions with a fixed `now` and compares five things: the matched
 * payments, the review entries, their count, the counted JSON length against the length of the
 * real text, and the list's JSON against the JSON of the expected entries. Whole-word search is
 * checked by whether one credit lands in review. Parsing is checked by which elements of a mixed
 * `invoices` array survive, and the last test pins the camel-case keys of both reply records.
 */
#include "companion/payments/statement_match.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.h"

namespace companion::payments {

// Defined in the records' own namespace, outside the anonymous one, so gtest finds it by
// argument-dependent lookup and a failed comparison prints the fields rather than raw bytes.
void PrintTo(const MatchedPayment& m, std::ostream* os) {
  *os << "{" << m.invoice_number << ", " << m.amount_pence << ", " << m.paid_at << ", \"" << m.reference
      << "\", " << m.match_kind << "}";
}

void PrintTo(const ReviewPayment& r, std::ostream* os) {
  *os << "{" << r.invoice_number << ", " << r.expected_pence << ", " << r.received_pence << ", \""
      << r.reference << "\", " << r.reason << "}";
}

namespace {

using nlohmann::json;
using Matched = std::vector<MatchedPayment>;
using Review = std::vector<ReviewPayment>;

// A fraction and an offset that a reformatting would change, so a case that expects exactly this
// text shows that `now` is passed through untouched for credits without a year-month-day date.
constexpr const char* kNow = "2026-12-14T13:00:00.5+00:00";
constexpr const char* kByReference = "reference_and_amount";
constexpr const char* kByAmount = "unique_amount";
constexpr const char* kDiffers = "reference_matched_amount_differs";
constexpr const char* kAmbiguous = "ambiguous_amount";

// Fills the BankTransaction in the order date, reference, amount. The default date is the one the
// expected `noon` paid time is built from, so most cases need no date of their own.
BankTransaction credit(std::string reference, int64_t pence, std::string date = "2024-02-03") {
  return {std::move(date), std::move(reference), pence};
}

// Each case lists both outputs in full, so an extra match or review entry fails as surely as a
// missing one. For example, two credits of 5000 against two invoices of 5000 give 2 × 2 = 4
// ambiguous entries, each credit against both invoices in list order.
TEST(MatchTransactionsTest, Outcomes) {
  const std::string noon = "2024-02-03T12:00:00Z";
  struct Case {
    const char* name;
    std::vector<BankTransaction> transactions;
    std::vector<InvoiceCandidate> candidates;
    Matched matched;
    Review review;
  } cases[] = {
      {"reference and amount, any case",
       {credit("Payment for inv-7, thanks", 12000)},
       {{"INV-7", 12000}},
       {{"INV-7", 12000, noon, "Payment for inv-7, thanks", kByReference}},
       {}},
      {"a longer number is not the invoice, but the amount is unique",
       {credit("Payment for INV-70", 12000)},
       {{"INV-7", 12000}},
       {{"INV-7", 12000, noon, "Payment for INV-70", kByAmount}},
       {}},
      {"the word test passes over a failed occurrence",
       {credit("XINV-1 INV-1", 500), credit("x", 500)},
       {{"INV-1", 500}},
       {{"INV-1", 500, noon, "XINV-1 INV-1", kByReference}},
       {}},
      {"the reference names an invoice with another amount: review only, no match by amount",
       {credit("Payment for inv-7, thanks", 12000)},
       {{"INV-7", 15000}, {"INV-8", 12000}},
       {},
       {{"INV-7", 15000, 12000, "Payment for inv-7, thanks", kDiffers}}},
      {"a credit held for review does not crowd out another credit of its amount",
       {credit("INV-7", 12000), credit("faster payment", 12000)},
       {{"INV-7", 15000}, {"INV-8", 12000}},
       {{"INV-8", 12000, noon, "faster payment", kByAmount}},
       {{"INV-7", 15000, 12000, "INV-7", kDiffers}}},
      {"two invoices named, the wrong amount listed first",
       {credit("INV-1 and INV-2", 3000)},
       {{"INV-1", 1000}, {"INV-2", 3000}},
       {{"INV-2", 3000, noon, "INV-1 and INV-2", kByReference}},
       {{"INV-1", 1000, 3000, "INV-1 and INV-2", kDiffers}}},
      {"two invoices named, the right amount listed first",
       {credit("INV-1 and INV-2", 3000)},
       {{"INV-2", 3000}, {"INV-1", 1000}},
       {{"INV-2", 3000, noon, "INV-1 and INV-2", kByReference}},
       {}},
      {"two credits, one invoice of that amount",
       {credit("a", 5000), credit("b", 5000)},
       {{"INV-9", 5000}},
       {},
       {}},
      {"one credit, two invoices of that amount",
       {credit("a", 5000)},
       {{"INV-8", 5000}, {"INV-9", 5000}},
       {},
       {{"INV-8", 5000, 5000, "a", kAmbiguous}, {"INV-9", 5000, 5000, "a", kAmbiguous}}},
      {"an invoice matched by reference is not matched or reviewed again",
       {credit("INV-5", 700), credit("INV-5 again", 900)},
       {{"INV-5", 700}},
       {{"INV-5", 700, noon, "INV-5", kByReference}},
       {}},
      {"a pass-2 match frees the count for the next amount",
       {credit("a", 100), credit("b", 200)},
       {{"A-1", 200}, {"A-2", 100}},
       {{"A-2", 100, noon, "a", kByAmount}, {"A-1", 200, noon, "b", kByAmount}},
       {}},
      {"a date that is not year-month-day gives the current time",
       {credit("INV-3", 100, "2024-2-3")},
       {{"INV-3", 100}},
       {{"INV-3", 100, kNow, "INV-3", kByReference}},
       {}},
      {"one number listed twice is one invoice: paid once, by reference",
       {credit("INV-4", 100), credit("INV-4 again", 101)},
       {{"INV-4", 100}, {"inv-4", 101}},
       {{"INV-4", 100, noon, "INV-4", kByReference}},
       {}},
      {"one number listed twice is one invoice: paid once, by amount",
       {credit("a", 100), credit("b", 101)},
       {{"INV-4", 100}, {"INV-4", 101}},
       {{"INV-4", 100, noon, "a", kByAmount}},
       {}},
      {"one number listed twice with one amount is not two invoices of that amount",
       {credit("a", 100)},
       {{"INV-4", 100}, {"INV-4", 100}},
       {{"INV-4", 100, noon, "a", kByAmount}},
       {}},
      {"two credits, two invoices of that amount: each credit is reviewed against both",
       {credit("a", 5000), credit("b", 5000)},
       {{"INV-8", 5000}, {"INV-9", 5000}},
       {},
       {{"INV-8", 5000, 5000, "a", kAmbiguous},
        {"INV-9", 5000, 5000, "a", kAmbiguous},
        {"INV-8", 5000, 5000, "b", kAmbiguous},
        {"INV-9", 5000, 5000, "b", kAmbiguous}}},
      {"an invoice paid by amount under one number leaves the later credits of its other amount",
       {credit("a", 6000), credit("b", 5000), credit("c", 6000)},
       {{"inv-1", 5000}, {"INV-1", 6000}, {"INV-2", 6000}, {"INV-3", 6000}},
       {{"inv-1", 5000, noon, "b", kByAmount}},
       {{"INV-1", 6000, 6000, "a", kAmbiguous},
        {"INV-2", 6000, 6000, "a", kAmbiguous},
        {"INV-3", 6000, 6000, "a", kAmbiguous},
        {"INV-2", 6000, 6000, "c", kAmbiguous},
        {"INV-3", 6000, 6000, "c", kAmbiguous}}},
      {"texts that the reply escapes",
       {credit("Paid \"INV-7\" \\ caf\xC3\xA9", 12000), credit("x", 99), credit("y", 99)},
       {{"INV-7", 15000}, {"Q\"1", 99}, {"Q\\2", 99}},
       {},
       {{"INV-7", 15000, 12000, "Paid \"INV-7\" \\ caf\xC3\xA9", kDiffers},
        {"Q\"1", 99, 99, "x", kAmbiguous},
        {"Q\\2", 99, 99, "x", kAmbiguous},
        {"Q\"1", 99, 99, "y", kAmbiguous},
        {"Q\\2", 99, 99, "y", kAmbiguous}}},
      {"no credits", {}, {{"INV-1", 100}}, {}, {}},
      {"no candidates", {credit("INV-1", 100)}, {}, {}, {}},
  };
  // The same `kNow` for every case, so only the case with an unreadable date can show it.
  for (const auto& c : cases) {
    MatchOutcome outcome = match_transactions(c.transactions, c.candidates, kNow);
    EXPECT_EQ(outcome.matched, c.matched) << c.name;
    // entries() builds every ReviewPayment from the list's positions, so this also checks that the
    // views point at the right credit and candidate.
    EXPECT_EQ(outcome.review.entries(), c.review) << c.name;
    // size() is kept apart from entries(), so the count must agree with what is built.
    EXPECT_EQ(outcome.review.size(), c.review.size()) << c.name;
    // Counted without building: the very length of the text the reply carries.
    EXPECT_EQ(outcome.review.json_text_size(), common::json_text(json(outcome.review)).size()) << c.name;
    // Ties to_json of the whole list to to_json of each entry, escaping included, as the case with
    // quotes, a backslash and UTF-8 bytes checks.
    EXPECT_EQ(json(outcome.review), json(c.review)) << c.name;
  }
}

// The invoice is owed 999 and the credit carries 100, so a found number can only give a review
// entry, while a miss gives nothing: no other credit or invoice shares either amount. Review size
// is therefore 1 exactly when the number is found as a whole word.
TEST(MatchTransactionsTest, InvoiceNumbersAreFoundAsWholeWords) {
  // Found: the credit names the invoice, whose amount differs, so it is listed for review.
  struct Case {
    const char* reference;
    const char* number;
    bool found;
  } cases[] = {
      {"INV-1", "INV-1", true},                     // the whole reference
      {"inv-1 paid", "INV-1", true},                // at the start, any letter case
      {"paid:INV-1", "INV-1", true},                // at the end, after a sign
      {"XINV-1", "INV-1", false},                   // inside a word at the start
      {"INV-10", "INV-1", false},                   // inside a word at the end
      {"XINV-1 INV-1", "INV-1", true},              // a failed occurrence, then a whole one
      {"INV-1X INV-1Y", "INV-1", false},            // every occurrence inside a word
      {"XA-A-A", "A-A", true},                      // overlapping: the second one is whole
      {"XA-A-AX", "A-A", false},                    // overlapping, neither whole
      {"ABABAB ABAB", "ABAB", true},                // overlapping inside a word, then whole
      {"ABABABAB", "ABAB", false},                  // only overlapping, inside one word
      {"AAAB AAB", "AAB", true},                    // a partial match that restarts mid-way
      {"17 7", "7", true},                          // one byte
      {"17", "7", false},                           // one byte inside a number
      {"A#7", "#7", false},                         // a needle starting with a sign still needs a boundary
      {"(#7)", "#7", true},                         // ... which a sign gives
      {"caf\xC3\xA9INV-1\xC3\xA9", "INV-1", true},  // bytes beyond ASCII are no letters here
      {"INV", "INV-1", false},                      // the needle longer than the reference
      {"", "INV-1", false},
  };
  // One credit and one invoice per case, so every outcome comes from the word test alone.
  for (const auto& c : cases) {
    const std::vector<BankTransaction> credits = {credit(c.reference, 100)};
    const std::vector<InvoiceCandidate> invoices = {{c.number, 999}};
    EXPECT_EQ(match_transactions(credits, invoices, kNow).review.size(), c.found ? 1u : 0u)
        << c.reference << " / " << c.number;
  }
}

// Covers both key spellings, a status compared ignoring case but not trimmed, and amounts that are
// zero, text, fractional, negative or at the top of uint64_t.
TEST(ParseInvoiceCandidatesTest, KeepsOpenInvoicesWithNumberAndAmount) {
  const json body = json::parse(R"({"invoices": [
    {"invoiceNumber": " INV-1 ", "amountPence": 100},
    {"invoice_number": "INV-2", "amount_pence": 200},
    {"invoiceNumber": "INV-3", "amountPence": 300, "status": "Paid"},
    {"invoiceNumber": "INV-4", "amountPence": 400, "status": "VOID"},
    {"invoiceNumber": "INV-5", "amountPence": 500, "status": "open"},
    {"invoiceNumber": "INV-6", "amountPence": 600, "status": "paid "},
    {"invoiceNumber": "  ", "amountPence": 700},
    {"invoiceNumber": "INV-8", "amountPence": 0, "amount_pence": 800},
    {"invoiceNumber": "INV-9", "amountPence": "900"},
    {"invoiceNumber": "INV-10", "amountPence": "1000", "amount_pence": 1000},
    {"invoiceNumber": "INV-11", "amountPence": 11.0},
    {"invoiceNumber": "INV-12", "amountPence": -12},
    {"invoiceNumber": 13, "invoice_number": "INV-13", "amountPence": 1300},
    {"invoiceNumber": "INV-14", "amountPence": 18446744073709551615},
    {"amountPence": 1500},
    "INV-16",
    {"invoiceNumber": "INV-17", "amountPence": 1700, "status": 4}
  ]})");
  // Read against the body: INV-8 is left out although `amount_pence` is 800, so a present
  // camel-case zero is not replaced. INV-10 and INV-13 are kept, so a camel-case value of the
  // wrong type falls back to the snake-case key. INV-6 ("paid ") and INV-17 (status 4) count as
  // open.
  const std::vector<InvoiceCandidate> expected = {
      {"INV-1", 100},
      {"INV-2", 200},
      {"INV-5", 500},
      {"INV-6", 600},
      {"INV-10", 1000},
      {"INV-13", 1300},
      {"INV-14", 18446744073709551615u},
      {"INV-17", 1700},
  };
  // Order is compared too, so elements are kept in array order.
  EXPECT_EQ(parse_invoice_candidates(body), expected);

  // A body that is not an object, or whose `invoices` is missing or not an array, gives no
  // candidates and no error.
  for (const char* text : {"null", "[]", "{}", R"({"invoices": {}})", R"({"invoices": "x"})"})
    EXPECT_TRUE(parse_invoice_candidates(json::parse(text)).empty()) << text;
}

// The expected objects are parsed from text, so any renamed key or changed number type fails the
// equality.
TEST(MatchRecordsTest, JsonKeys) {
  EXPECT_EQ(json(MatchedPayment{"INV-1", 100, "2024-02-03T12:00:00Z", "r", kByAmount}),
            json::parse(R"({"invoiceNumber":"INV-1","amountPence":100,"paidAt":"2024-02-03T12:00:00Z",
                            "reference":"r","matchKind":"unique_amount"})"));
  EXPECT_EQ(json(ReviewPayment{"INV-1", 100, 90, "r", kDiffers}),
            json::parse(R"({"invoiceNumber":"INV-1","expectedPence":100,"receivedPence":90,"reference":"r",
                            "reason":"reference_matched_amount_differs"})"));
}

}  // namespace
}  // namespace companion::payments
