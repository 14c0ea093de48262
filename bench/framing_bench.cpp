// What one more byte of a request costs to frame when a client drips it, with little and with
// much of the request received already, for the voice ports' head framer and the companion's
// loopback request parser. Each is measured as the server uses it (one framer per connection,
// carrying on from where it stopped) and, as the baseline, framed anew from the first byte on
// every read. The "per_byte" column is the cost of one byte; it should not grow with the size.
//
// Run: build/bin/framing_bench

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "common/http_server.h"
#include "companion/core/loopback_http.h"
#include "voice/control/http_server.h"

namespace {

using common::http_server::Ending;
using common::http_server::Framer;

/// Bytes dripped between two fresh starts, so the size stays close to where it began.
constexpr size_t kDrip = 256;

/// A voice port's head of `size` bytes whose last header line is still arriving, within the
/// ports' limits: at most 100 header lines of at most 8192 bytes, so a head of about 800 KB is the
/// largest they take.
std::string voice_head(size_t size) {
  std::string head = "POST /render HTTP/1.1\r\n";
  for (int i = 0; size - head.size() > 6000; ++i) {
    const std::string name = "X-" + std::to_string(i) + ": ";
    head +=
        name + std::string(std::min<size_t>(8150, size - head.size() - 3000) - name.size() - 2, 'v') + "\r\n";
  }
  head += "X-Last: ";
  head.resize(size, 'v');
  return head;
}

/// A companion request of `size` bytes whose body is still arriving.
std::string companion_request(size_t size) {
  std::string request = "POST /key HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000000\r\n\r\n";
  request.resize(size, 'b');
  return request;
}

std::unique_ptr<Framer> voice_framer() {
  return std::make_unique<voice::http::HeadFramer>(
      false, [](std::string_view problem) { return std::string(problem); });
}

std::unique_ptr<Framer> companion_framer() {
  auto routes = std::make_shared<companion::loopback_http::Routes>();
  routes->max_body = 8 << 20;
  return companion::loopback_http::request_framer(routes);
}

/// Drips bytes one at a time after `start`, each read framed by a framer kept for the connection
/// (`kept`) or by a new one handed everything (the baseline).
template <typename Make>
void drip(benchmark::State& state, const std::string& start, char byte, Make make, bool kept) {
  std::string received = start + std::string(kDrip, byte);
  if (make()->feed(received, Ending::none).kind != common::http_server::Framing::Kind::more) {
    state.SkipWithError("the request ends early");
    return;
  }
  std::unique_ptr<Framer> framer;
  size_t dripped = kDrip;
  for (auto _ : state) {
    if (dripped == kDrip) {
      state.PauseTiming();
      received = start;
      received.reserve(start.size() + kDrip);
      framer = make();
      framer->feed(received, Ending::none);
      dripped = 0;
      state.ResumeTiming();
    }
    received.push_back(byte);
    ++dripped;
    if (!kept) framer = make();
    benchmark::DoNotOptimize(framer->feed(received, Ending::none));
  }
  state.counters["per_byte"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VoiceHead(benchmark::State& state) {
  drip(state, voice_head(static_cast<size_t>(state.range(0))), 'v', voice_framer, state.range(1) != 0);
}
// Sizes in bytes received, then 1 for the kept framer, 0 for the baseline.
BENCHMARK(BM_VoiceHead)
    ->ArgNames({"received", "kept"})
    ->Args({1 << 10, 1})
    ->Args({800000, 1})
    ->Args({1 << 10, 0})
    ->Args({800000, 0});

void BM_CompanionRequest(benchmark::State& state) {
  drip(state, companion_request(static_cast<size_t>(state.range(0))), 'b', companion_framer,
       state.range(1) != 0);
}
BENCHMARK(BM_CompanionRequest)
    ->ArgNames({"received", "kept"})
    ->Args({1 << 10, 1})
    ->Args({1 << 20, 1})
    ->Args({1 << 10, 0})
    ->Args({1 << 20, 0});

/// The companion's head limit is 16 KiB: a head dripped up to it.
void BM_CompanionHead(benchmark::State& state) {
  std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
  head.resize(static_cast<size_t>(state.range(0)), 'p');
  drip(state, head, 'p', companion_framer, state.range(1) != 0);
}
BENCHMARK(BM_CompanionHead)
    ->ArgNames({"received", "kept"})
    ->Args({1 << 10, 1})
    ->Args({15 << 10, 1})
    ->Args({1 << 10, 0})
    ->Args({15 << 10, 0});

}  // namespace

BENCHMARK_MAIN();
