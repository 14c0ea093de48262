// Spoken quotes at the transcript limit (5000 characters): a transcript of many short clauses
// (names, addresses, materials and rates in each) and one long clause without commas.
//
// Run: build/bin/voice_quote_bench

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "companion/voice_bridge/voice_quote.h"

namespace {

using namespace companion::voice_quote;

std::string repeated(const std::string& piece, size_t chars) {
  std::string text;
  while (text.size() + piece.size() <= chars) text += piece;
  return text;
}

void BM_ManyClauses(benchmark::State& state) {
  const std::string text = repeated(
      "quote for Pat Green at 12 High Street, eight hours at \xC2\xA3"
      "45 an hour, materials \xC2\xA3"
      "350, ",
      5000);
  for (auto _ : state) benchmark::DoNotOptimize(parse_transcript(text, true, "Trade"));
}
BENCHMARK(BM_ManyClauses);

void BM_OneLongClause(benchmark::State& state) {
  const std::string text = "customer " + repeated("fit new kitchen units at the back and 3 hours ", 4990);
  for (auto _ : state) benchmark::DoNotOptimize(parse_transcript(text, false, "Trade"));
}
BENCHMARK(BM_OneLongClause);

void BM_Route(benchmark::State& state) {
  const nlohmann::json body = {
      {"transcript", repeated("replace boiler, total 2,400 pounds, 2 days, ", 5000)}};
  for (auto _ : state) benchmark::DoNotOptimize(handle_quote(body));
}
BENCHMARK(BM_Route);

}  // namespace

BENCHMARK_MAIN();
