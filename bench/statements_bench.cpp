// Bank statements at their size limits: parsing a 2,000,000-byte CSV and OFX statement, and
// matching the largest statement against many open invoices (the reference search is the costly
// part: every invoice number is looked for in every credit's reference), and the word search at
// its worst.
//
// Run: build/bin/statements_bench; bench/statement_memory.sh runs the word search beside the same
// bench built from another revision.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "companion/payments/bank_statement.h"
#include "companion/payments/statement_match.h"

namespace {

using namespace companion::payments;

/// `rows` credits whose references fill the CSV up to about `bytes`.
std::string csv_statement(size_t rows, size_t bytes) {
  std::string text = "Date,Amount,Reference\n";
  const size_t pad = bytes / rows - 40;
  for (size_t i = 0; i < rows; ++i)
    text += "2024-01-02," + std::to_string(100 + i) + ".00,Payment REF-" + std::to_string(i) + " " +
            std::string(pad, 'x') + "\n";
  return text;
}

std::string ofx_statement(size_t blocks, size_t bytes) {
  std::string text = "OFXHEADER:100\n<OFX>\n<CURDEF>GBP\n";
  const size_t pad = bytes / blocks - 90;
  for (size_t i = 0; i < blocks; ++i)
    text += "<STMTTRN>\n<DTPOSTED>20240102\n<TRNAMT>" + std::to_string(100 + i) + ".00\n<NAME>Payment REF-" +
            std::to_string(i) + " " + std::string(pad, 'x') + "\n</STMTTRN>\n";
  return text + "</OFX>\n";
}

void BM_ParseCsv(benchmark::State& state) {
  const std::string text = csv_statement(2000, 1'990'000);
  for (auto _ : state) benchmark::DoNotOptimize(parse_bank_csv(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCsv)->Unit(benchmark::kMillisecond);

void BM_ParseOfx(benchmark::State& state) {
  const std::string text = ofx_statement(2000, 1'990'000);
  for (auto _ : state) benchmark::DoNotOptimize(parse_bank_ofx(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOfx)->Unit(benchmark::kMillisecond);

/// 2,000 credits with about 1,000-byte references against N invoices that none of them names.
void BM_Match(benchmark::State& state) {
  const std::vector<BankTransaction> credits = parse_bank_csv(csv_statement(2000, 1'990'000));
  std::vector<InvoiceCandidate> invoices;
  for (int64_t i = 0; i < state.range(0); ++i)
    invoices.push_back({"INV-" + std::to_string(i), static_cast<uint64_t>(1'000'000 + i)});
  for (auto _ : state) benchmark::DoNotOptimize(match_transactions(credits, invoices, "now"));
}
BENCHMARK(BM_Match)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

/// The longest reference, one letter repeated, against an invoice number of N times that letter:
/// the number occurs at every position and never as a whole word. A search that starts again
/// after each such occurrence costs the product of the lengths; one pass costs the reference's.
void BM_WordSearchRepeatedLetter(benchmark::State& state) {
  const std::vector<BankTransaction> credits = {{"2024-01-02", std::string(1'000'000, 'A'), 100}};
  const std::vector<InvoiceCandidate> invoices = {
      {std::string(static_cast<size_t>(state.range(0)), 'A'), 999}};
  for (auto _ : state) benchmark::DoNotOptimize(match_transactions(credits, invoices, "now"));
}
BENCHMARK(BM_WordSearchRepeatedLetter)->Arg(100)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
