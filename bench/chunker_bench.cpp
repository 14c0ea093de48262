// Cost of cutting a streamed answer into sentences, by the answer's size: per byte it should not
// grow with the size. Three shapes: 4-byte pieces with no sentence end at all (the buffer only
// grows), prose in 4-byte pieces, and a whole answer of prose arriving as one piece. Beside it, in
// the same run, the earlier chunker that looked at its whole buffer again on every piece and cut
// each sentence off the front of the buffer on its own, as the baseline (to 256 KiB: beyond that
// it takes minutes), and the bare appending of the pieces as the floor.
//
// usage: chunker_bench [--benchmark_filter=REGEX]

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "voice/control/unicode.h"
#include "voice/conversation/brain.h"

namespace {

/// The earlier chunker, kept as it was: the same sentences, found by scanning from the start of
/// the buffer after each piece and after each sentence.
class RescanningChunker {
 public:
  std::vector<std::string> push(std::string_view piece) {
    buffer_ += piece;
    std::vector<std::string> sentences;
    for (;;) {
      size_t end = std::string::npos;
      for (size_t i = 0; i < buffer_.size(); ++i) {
        const char c = buffer_[i];
        if (c == '\n' || c == '!' || c == '?') {
          end = i;
          break;
        }
        if (c == '.') {
          if (i + 1 == buffer_.size()) break;
          if (!std::isdigit(static_cast<unsigned char>(buffer_[i + 1]))) {
            end = i;
            break;
          }
        }
      }
      if (end == std::string::npos) return sentences;
      const std::string_view sentence = voice::unicode::trim(std::string_view(buffer_).substr(0, end + 1));
      if (!sentence.empty()) sentences.emplace_back(sentence);
      buffer_.erase(0, end + 1);
    }
  }

 private:
  std::string buffer_;
};

/// The pieces only appended to a string: the floor that any chunker keeping the unfinished
/// sentence pays (on a busy machine, a growing buffer's memory costs more per byte past L2).
class AppendOnly {
 public:
  std::vector<std::string> push(std::string_view piece) {
    buffer_ += piece;
    return {};
  }

 private:
  std::string buffer_;
};

enum class Shape { no_end, prose_pieces, prose_whole };

std::string answer_of(Shape shape, size_t size) {
  const std::string_view unit = shape == Shape::no_end ? "wordy text, no end in sight; "
                                                       : "It is 3.5 degrees in Köln today. Anything else? ";
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

template <typename Chunker>
void chunk(benchmark::State& state, Shape shape) {
  const std::string text = answer_of(shape, static_cast<size_t>(state.range(0)));
  const size_t piece = shape == Shape::prose_whole ? text.size() : 4;
  size_t sentences = 0;
  for (auto _ : state) {
    Chunker chunker;
    for (size_t at = 0; at < text.size(); at += piece)
      sentences += chunker.push(std::string_view(text).substr(at, piece)).size();
    benchmark::DoNotOptimize(sentences);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // CPU time per byte of the answer: flat from small to large when the cost is linear.
  state.counters["per_byte"] =
      benchmark::Counter(static_cast<double>(text.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void sizes(benchmark::internal::Benchmark* b, int64_t largest) {
  for (int64_t size = 1 << 10; size <= largest; size *= 4) b->Arg(size);
  b->Unit(benchmark::kMillisecond);
}

constexpr int64_t kLargest = 4 << 20;     // the chat answer's cap
constexpr int64_t kBaseline = 256 << 10;  // the earlier chunker: 4 MiB with no end took minutes

void BM_Chunker_NoEnd(benchmark::State& s) { chunk<voice::SentenceChunker>(s, Shape::no_end); }
void BM_Chunker_ProsePieces(benchmark::State& s) { chunk<voice::SentenceChunker>(s, Shape::prose_pieces); }
void BM_Chunker_ProseWhole(benchmark::State& s) { chunk<voice::SentenceChunker>(s, Shape::prose_whole); }
void BM_Rescanning_NoEnd(benchmark::State& s) { chunk<RescanningChunker>(s, Shape::no_end); }
void BM_AppendOnly_NoEnd(benchmark::State& s) { chunk<AppendOnly>(s, Shape::no_end); }
void BM_Rescanning_ProsePieces(benchmark::State& s) { chunk<RescanningChunker>(s, Shape::prose_pieces); }
void BM_Rescanning_ProseWhole(benchmark::State& s) { chunk<RescanningChunker>(s, Shape::prose_whole); }

BENCHMARK(BM_Chunker_NoEnd)->Apply([](auto* b) { sizes(b, kLargest); });
BENCHMARK(BM_Rescanning_NoEnd)->Apply([](auto* b) { sizes(b, kBaseline); });
BENCHMARK(BM_AppendOnly_NoEnd)->Apply([](auto* b) { sizes(b, kLargest); });
BENCHMARK(BM_Chunker_ProsePieces)->Apply([](auto* b) { sizes(b, kLargest); });
BENCHMARK(BM_Rescanning_ProsePieces)->Apply([](auto* b) { sizes(b, kLargest); });
BENCHMARK(BM_Chunker_ProseWhole)->Apply([](auto* b) { sizes(b, kLargest); });
BENCHMARK(BM_Rescanning_ProseWhole)->Apply([](auto* b) { sizes(b, kBaseline); });

}  // namespace

int main(int argc, char** argv) {
  // The allocator keeps the memory it has had: otherwise every answer's growing buffer comes fresh
  // from the system, and the first touch of each of its pages (microseconds each on a busy virtual
  // machine: some 30 ns a byte) is measured instead of the chunker. That cost is linear as well.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
