// Per-frame cost of quarn-voice's listening front end: the echo canceller (one WebRTC processor,
// and the conversation loop's four side by side), the Silero speech gate and the energy detector,
// alone and together, on 20 ms frames of a voice-like signal with its
// echo; and the turn model's input features, computed once per pause.
//
// The Silero model is QUARN_SILERO_MODEL when set, else the one the tests use.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/process.h"
#include "common/testing/temp_dir.h"
#include "voice/audio/aec.h"
#include "voice/audio/smart_turn.h"
#include "voice/audio/vad.h"
#include "voice/speech/sherpa.h"

namespace {

namespace fs = std::filesystem;
using voice::Aec;
using voice::EchoCanceller;
using voice::EnergyVad;
using voice::VoiceGate;

constexpr size_t kFrame = 320;
constexpr size_t kFrames = 500;  // 10 s, cycled

/// A voice-like far end (a gliding tone with a syllable rhythm) and the microphone hearing its
/// echo 30 ms later plus a little noise.
struct Signal {
  std::vector<int16_t> render, capture;
  Signal() : render(kFrames * kFrame), capture(kFrames * kFrame) {
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, 100);
    for (size_t n = 0; n < render.size(); ++n) {
      const double t = static_cast<double>(n) / 16000;
      const double syllable = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
      render[n] = static_cast<int16_t>(8000 * syllable * std::sin(2 * M_PI * (150 * t + 40 * std::sin(t))));
    }
    for (size_t n = 0; n < capture.size(); ++n)
      capture[n] = static_cast<int16_t>((n >= 480 ? 0.5 * render[n - 480] : 0) + noise(random));
  }
  std::span<const int16_t> capture_frame(size_t i) const {
    return std::span(capture).subspan((i % kFrames) * kFrame, kFrame);
  }
  std::span<const int16_t> render_frame(size_t i) const {
    return std::span(render).subspan((i % kFrames) * kFrame, kFrame);
  }
};

const Signal& signal() {
  static const Signal s;
  return s;
}

/// A models folder holding the Silero model, made once.
const fs::path& models() {
  static const common::test::TempDir dir;
  static const fs::path folder = [] {
    const char* given = std::getenv("QUARN_SILERO_MODEL");
    fs::copy_file(given != nullptr ? given : QUARN_SILERO_MODEL, dir / "silero_vad.onnx",
                  fs::copy_options::overwrite_existing);
    return dir.path();
  }();
  return folder;
}

void BM_Aec(benchmark::State& state) {
  Aec aec;
  size_t i = 0;
  for (auto _ : state) {
    auto out = aec.process(signal().capture_frame(i), signal().render_frame(i));
    benchmark::DoNotOptimize(out);
    ++i;
  }
  state.SetLabel("per 20 ms frame");
}
BENCHMARK(BM_Aec)->Unit(benchmark::kMicrosecond);

voice::Frame frame_of(std::span<const int16_t> samples) {
  voice::Frame frame;
  std::copy(samples.begin(), samples.end(), frame.begin());
  return frame;
}

void BM_EchoCanceller(benchmark::State& state) {
  EchoCanceller canceller;
  size_t i = 0;
  for (auto _ : state) {
    canceller.add_reference(frame_of(signal().render_frame(i)));
    auto out = canceller.process(frame_of(signal().capture_frame(i)));
    benchmark::DoNotOptimize(out);
    ++i;
  }
  state.SetLabel("per 20 ms frame");
}
BENCHMARK(BM_EchoCanceller)->Unit(benchmark::kMicrosecond);

void BM_EnergyVad(benchmark::State& state) {
  EnergyVad detector(3, 15, -40.0f);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(detector.push_gated(signal().capture_frame(i++), true));
  state.SetLabel("per 20 ms frame");
}
BENCHMARK(BM_EnergyVad)->Unit(benchmark::kMicrosecond);

void BM_VoiceGate(benchmark::State& state) {
  auto gate = VoiceGate::load(models());
  if (!gate) {
    state.SkipWithError(gate.error().c_str());
    return;
  }
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(gate->voice(signal().capture_frame(i++)));
  state.SetLabel("per 20 ms frame");
}
BENCHMARK(BM_VoiceGate)->Unit(benchmark::kMicrosecond);

/// What the conversation loop does with every microphone frame before deciding anything.
void BM_FrontEnd(benchmark::State& state) {
  auto gate = VoiceGate::load(models());
  if (!gate) {
    state.SkipWithError(gate.error().c_str());
    return;
  }
  EchoCanceller canceller;
  EnergyVad detector(3, 15, -40.0f);
  size_t i = 0;
  for (auto _ : state) {
    canceller.add_reference(frame_of(signal().render_frame(i)));
    auto cleaned = canceller.process(frame_of(signal().capture_frame(i)));
    const bool voiced = gate->voice(*cleaned);
    benchmark::DoNotOptimize(detector.push_gated(*cleaned, voiced));
    ++i;
  }
  state.SetLabel("canceller + gate + detector, per 20 ms frame");
}
BENCHMARK(BM_FrontEnd)->Unit(benchmark::kMicrosecond);

void BM_TurnFeatures(benchmark::State& state) {
  const voice::smartturn::Features features;
  std::vector<float> utterance(static_cast<size_t>(state.range(0)) * 16000);
  for (size_t n = 0; n < utterance.size(); ++n)
    utterance[n] = static_cast<float>(signal().capture[n % signal().capture.size()]) / 32768.0f;
  for (auto _ : state) benchmark::DoNotOptimize(features.compute(utterance));
  state.SetLabel("once per pause");
}
BENCHMARK(BM_TurnFeatures)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // This program is not quarn-voice: the model load trials run in the one built beside it.
  voice::sherpa::use_worker_program(common::executable_dir() / "quarn-voice");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
