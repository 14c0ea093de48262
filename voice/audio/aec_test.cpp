#include "voice/audio/aec.h"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

/// A room where the speaker path has `delay_ms` of delay: the microphone hears the speaker at half
/// strength with two weaker reflections 25 and 70 ms later, over a faint hiss.
std::vector<int16_t> room(std::span<const int16_t> speaker, int delay_ms) {
  const size_t delay = static_cast<size_t>(delay_ms) * 16;
  std::vector<int16_t> mic(speaker.size(), 0);
  uint32_t noise = 12345;
  for (size_t n = 0; n < mic.size(); ++n) {
    noise = noise * 1664525u + 1013904223u;
    double v = static_cast<double>(noise >> 24) / 16.0 - 8.0;
    for (auto [after, gain] : {std::pair<size_t, double>{0, 0.5}, {400, 0.2}, {1120, 0.1}})
      if (n >= delay + after) v += gain * speaker[n - delay - after];
    mic[n] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return mic;
}

TEST(EchoCancellerTest, RemovesSpokenEchoOnADelayedSpeakerPath) {
  const auto first =
      speech("The quote for the kitchen comes to four hundred and twenty pounds, labour included.");
  const auto second = speech("Your next job is at nine tomorrow morning, on Station Road.");
  if (!first || !second) VOICE_SKIP_OUTSIDE_CI("espeak-ng and sox are needed: run scripts/install-deps");

  // Three sentences with a second of silence before each, then the owner speaks.
  std::vector<int16_t> speaker(16000, 0);
  std::vector<std::pair<size_t, size_t>> plays;
  for (const auto* sentence : {&*first, &*second, &*first}) {
    const size_t from = speaker.size();
    speaker.insert(speaker.end(), sentence->begin(), sentence->end());
    plays.emplace_back(from, speaker.size());
    speaker.resize(speaker.size() + 16000, 0);
  }
  const size_t owner_from = speaker.size();
  speaker.resize((speaker.size() + second->size() + 319) / 320 * 320, 0);

  for (int delay_ms : {0, 40, 80, 150, 250}) {
    std::vector<int16_t> mic = room(speaker, delay_ms);
    for (size_t n = owner_from; n - owner_from < second->size(); ++n)
      mic[n] = static_cast<int16_t>(std::clamp(mic[n] + 0.5 * (*second)[n - owner_from], -32768.0, 32767.0));
    // The loopback stream started six frames before the microphone and delivers two frames at a
    // time; in the middle of the second sentence it stalls for 100 ms, then delivers what it held.
    EchoCanceller canceller;
    for (size_t i = 0; i < 6; ++i) canceller.add_reference(Frame{});
    const size_t frames = speaker.size() / kFrameSamples;
    const size_t stall_from = (plays[1].first + plays[1].second) / 2 / kFrameSamples,
                 stall_to = stall_from + 5;
    size_t delivered = 0;
    std::vector<int16_t> cleaned;
    for (size_t k = 0; k < frames; ++k) {
      size_t due = std::min((k + 1) / 2 * 2, frames);
      if (k >= stall_from && k < stall_to) due = std::min(due, stall_from);
      for (; delivered < due; ++delivered) {
        Frame reference;
        std::copy_n(speaker.begin() + static_cast<std::ptrdiff_t>(delivered * kFrameSamples), kFrameSamples,
                    reference.begin());
        canceller.add_reference(reference);
      }
      Frame frame;
      std::copy_n(mic.begin() + static_cast<std::ptrdiff_t>(k * kFrameSamples), kFrameSamples, frame.begin());
      const auto out = canceller.process(frame);
      ASSERT_TRUE(out.has_value()) << out.error();
      cleaned.insert(cleaned.end(), out->begin(), out->end());
    }
    // What comes out is the microphone a few frames earlier.
    cleaned.erase(cleaned.begin(), cleaned.begin() + EchoCanceller::kMicFrames * kFrameSamples);
    const auto span_db = [&](size_t from, size_t to) {
      to = std::min(to, cleaned.size());
      return 10 * std::log10(energy(std::span(mic).subspan(from, to - from)) /
                             energy(std::span(cleaned).subspan(from, to - from)));
    };
    // Over each sentence's echo and its tail. The first is heard while the cancellers converge and
    // the second through the stall, which no canceller can make up for; the worst measured here was
    // 34 dB.
    std::vector<double> reductions;
    for (auto [from, to] : plays)
      reductions.push_back(span_db(from, to + static_cast<size_t>(delay_ms + 200) * 16));
    EXPECT_GT(*std::min_element(reductions.begin(), reductions.end()), 25.0) << delay_ms << " ms";
    std::vector<double> sorted = reductions;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GT(sorted[sorted.size() / 2], 30.0) << delay_ms << " ms";
    const double kept_db =
        -span_db(owner_from + static_cast<size_t>(delay_ms + 200) * 16, owner_from + second->size());
    std::cout << fmt::format("{} ms: echo reduction {:.0f} dB, owner's speech kept at {:.1f} dB\n", delay_ms,
                             fmt::join(reductions, " "), kept_db);
    EXPECT_GT(kept_db, -3.0) << delay_ms << " ms";
  }
}

}  // namespace
}  // namespace voice
