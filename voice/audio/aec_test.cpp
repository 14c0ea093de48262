#include "voice/audio/aec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/testing/temp_dir.h"
#include "voice/speech/ears.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;

TEST(AecTest, FrameSizes) {
  struct Case {
    size_t capture, render;
    bool ok;
  } cases[] = {
      {320, 320, true},  {160, 160, true},  {480, 480, true}, {0, 0, false},
      {300, 300, false}, {320, 160, false}, {320, 0, false},  {161, 161, false},
  };
  Aec aec;
  for (const auto& c : cases) {
    const auto out = aec.process(std::vector<int16_t>(c.capture, 100), std::vector<int16_t>(c.render, 0));
    ASSERT_EQ(out.has_value(), c.ok) << c.capture << "/" << c.render;
    if (c.ok)
      EXPECT_EQ(out->size(), c.capture);
    else
      EXPECT_EQ(out.error(), "frame size");
  }
}

/// espeak-ng speech as 16-bit samples, or nothing without espeak-ng and sox.
std::optional<std::vector<int16_t>> speech(const std::string& text) {
  TempDir dir;
  const auto wav = test::spoken_wav(dir.path(), text);
  if (!wav) return std::nullopt;
  const auto samples = ears::read_wav_16k_mono(*wav);
  if (!samples) return std::nullopt;
  std::vector<int16_t> out;
  for (float s : *samples) out.push_back(static_cast<int16_t>(s * 32768.0f));
  return out;
}

double energy(std::span<const int16_t> samples) {
  double e = 0;
  for (int16_t s : samples) e += static_cast<double>(s) * s;
  return e;
}

TEST(AecTest, RemovesASyntheticEchoAndKeepsNearEndSpeech) {
  const auto far =
      speech("The computer is speaking now, and its own voice comes back through the microphone.");
  const auto near = speech("Hello, this is the owner talking.");
  if (!far || !near) VOICE_SKIP_OUTSIDE_CI("espeak-ng and sox are needed: run scripts/install-deps");

  // The far end plays twice; the room returns it 30 ms later at half strength with a weaker
  // reflection 75 ms later. Then the far end falls silent and the owner speaks.
  std::vector<int16_t> render = *far;
  render.insert(render.end(), far->begin(), far->end());
  const size_t echo_part = render.size();
  render.resize(echo_part + near->size(), 0);
  render.resize((render.size() + 319) / 320 * 320, 0);
  std::vector<int16_t> capture(render.size(), 0);
  for (size_t n = 0; n < capture.size(); ++n) {
    double v = 0;
    if (n >= 480) v += 0.5 * render[n - 480];
    if (n >= 1200) v += 0.2 * render[n - 1200];
    if (n >= echo_part && n - echo_part < near->size()) v += (*near)[n - echo_part];
    capture[n] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }

  Aec aec;
  std::vector<int16_t> cleaned;
  for (size_t at = 0; at < capture.size(); at += 320) {
    const auto out = aec.process(std::span(capture).subspan(at, 320), std::span(render).subspan(at, 320));
    ASSERT_TRUE(out.has_value()) << out.error();
    cleaned.insert(cleaned.end(), out->begin(), out->end());
  }

  // Echo reduction over the second playing, once the canceller has converged on the first.
  const size_t from = far->size(), to = echo_part;
  const double reduction_db = 10 * std::log10(energy(std::span(capture).subspan(from, to - from)) /
                                              energy(std::span(cleaned).subspan(from, to - from)));
  const double kept_db = 10 * std::log10(energy(std::span(cleaned).subspan(echo_part)) /
                                         energy(std::span(capture).subspan(echo_part)));
  RecordProperty("echo_reduction_db", std::to_string(reduction_db));
  RecordProperty("near_end_kept_db", std::to_string(kept_db));
  std::cout << "echo reduction " << reduction_db << " dB, near-end speech kept at " << kept_db << " dB\n";
  // Measured here: about 50 dB, with the near end kept within 0.2 dB.
  EXPECT_GT(reduction_db, 30.0);
  EXPECT_GT(kept_db, -3.0);
}

}  // namespace
}  // namespace voice
