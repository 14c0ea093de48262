/*
 * Tests of the level meter on known signals and of the energy detector, driven by strings of
 * frames, gate states and expected events. Further tests cover the gate's windowing with a
 * scripted detector, and the Silero gate on synthesized speech and on a damaged model file.
 */
#include "voice/audio/vad.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/testing/temp_dir.h"
#include "voice/speech/ears.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;

// By default 320 samples, 20 ms at 16 kHz.
std::vector<int16_t> constant(int16_t value, size_t n = 320) { return std::vector<int16_t>(n, value); }

TEST(VadTest, LevelOfKnownSignals) {
  std::vector<int16_t> sine(320), square(320);
  for (size_t i = 0; i < 320; ++i) {
    // 16 whole periods of 1 kHz: the mean square is exactly half the peak's square.
    sine[i] = static_cast<int16_t>(std::lround(32767 * std::sin(2 * M_PI * 1000.0 * i / 16000)));
    // Every sample of the square is ±16384, so its RMS is exactly 16384.
    square[i] = i % 2 ? 16384 : -16384;
  }
  struct Case {
    const char* name;
    std::vector<int16_t> frame;
    float dbfs;
  } cases[] = {
      {"empty", {}, -100.0f},
      {"zeros", constant(0), -100.0f},
      {"full scale", constant(32767), 0.0f},
      {"negative full scale", constant(-32767), 0.0f},
      // 20 log10(32768 / 32767)
      {"most negative sample", constant(-32768), 0.000265068f},
      // 20 log10(1 / sqrt 2)
      {"full-scale sine", sine, -3.0103f},
      // 20 log10(16384 / 32767)
      {"half-scale square", square, -6.02033f},
      // 20 log10(1 / 32767)
      {"one step", constant(1), -90.3087f},
  };
  // Each level must come within 2e-4 dB of the worked value in its comment.
  for (const auto& c : cases) EXPECT_NEAR(vad::rms_dbfs(c.frame), c.dbfs, 2e-4) << c.name;
}

TEST(VadTest, EnergyDetectorSequences) {
  // L: a loud frame (about -10 dBFS), q: a silent one; the gate string says, per frame, whether the
  // speech gate was open (o) or closed (x). Events: S start, E end, . nothing.
  struct Case {
    const char* name;
    std::string frames, gate, events;
  } cases[] = {
      {"three loud frames start speech", "LLL", "ooo", "..S"},
      {"a quiet frame resets the loud run", "LLqLL", "ooooo", "....."},
      {"and the run starts over", "LLqLLL", "oooooo", ".....S"},
      {"a closed gate keeps speech from starting", "LLLLLL", "xxxxxx", "......"},
      {"a closed gate resets the loud run", "LLLLL", "ooxoo", "....."},
      {"fifteen quiet frames end speech", "LLL" + std::string(15, 'q'), std::string(18, 'o'),
       "..S" + std::string(14, '.') + "E"},
      {"a loud frame resets the quiet run", "LLL" + std::string(14, 'q') + "L" + std::string(15, 'q'),
       std::string(33, 'o'), "..S" + std::string(29, '.') + "E"},
      {"fifteen gated loud frames end speech", std::string(18, 'L'), "ooo" + std::string(15, 'x'),
       "..S" + std::string(14, '.') + "E"},
      {"speech starts again after an end", "LLL" + std::string(15, 'q') + "LLL", std::string(21, 'o'),
       "..S" + std::string(14, '.') + "E..S"},
  };
  for (const auto& c : cases) {
    // Each case starts a new detector: 3 start frames, 15 end frames, -40 dBFS. A loud frame of
    // 10000 is about -10.3 dBFS, and a zero frame is -100.
    EnergyVad detector(3, 15, -40.0f);
    std::string events;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const auto frame = constant(c.frames[i] == 'L' ? 10000 : 0);
      switch (detector.push_gated(frame, c.gate[i] == 'o')) {
        case VadEvent::None:
          events += '.';
          break;
        case VadEvent::SpeechStart:
          events += 'S';
          break;
        case VadEvent::SpeechEnd:
          events += 'E';
          break;
      }
    }
    EXPECT_EQ(events, c.events) << c.name;
  }
}

TEST(VadTest, ThresholdIsStrictAndResetForgetsSpeech) {
  // One loud frame starts speech and two quiet frames end it, so each assertion below hangs on a
  // single frame.
  EnergyVad detector(1, 2, 0.0f);
  EXPECT_EQ(detector.push_gated(constant(32767), true), VadEvent::None) << "0 dBFS is not above 0";
  detector.threshold = -1.0f;
  EXPECT_EQ(detector.push_gated(constant(32767), true), VadEvent::SpeechStart);
  EXPECT_TRUE(detector.in_speech());
  detector.reset();
  EXPECT_FALSE(detector.in_speech());
  // Below -100, even a silent frame's -100 counts as loud.
  detector.threshold = -100.5f;
  EXPECT_EQ(detector.push_gated(constant(0), true), VadEvent::SpeechStart)
      << "-100 is above a threshold below it";
}

/// Records the windows it is given and answers from a script.
class FakeDetector : public VoiceGate::Detector {
 public:
  explicit FakeDetector(std::vector<bool> answers, std::vector<std::vector<float>>* seen)
      : answers_(std::move(answers)), seen_(seen) {}
  bool accept_window(std::span<const float> window) override {
    seen_->emplace_back(window.begin(), window.end());
    // The answer is picked by the number of windows seen so far; `at` throws if the gate runs more
    // windows than there are answers.
    return answers_.at(seen_->size() - 1);
  }

 private:
  std::vector<bool> answers_;
  std::vector<std::vector<float>>* seen_;
};

TEST(VadTest, GateRunsWholeWindowsAndKeepsTheLastDecision) {
  std::vector<std::vector<float>> seen;
  VoiceGate gate(std::make_unique<FakeDetector>(std::vector<bool>{true, false, true}, &seen));
  std::vector<int16_t> frame(320);
  // Each sample holds its index in the frame, so the window's content shows where it was cut.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<int16_t>(i);
  // Samples so far after each frame: 320, 640 (the first window ends at 512), 960, 1280 (the
  // second ends at 1024), 1600 (the third ends at 1536).
  const bool answers[] = {gate.voice(frame), gate.voice(frame), gate.voice(frame), gate.voice(frame),
                          gate.voice(frame)};
  EXPECT_FALSE(answers[0]) << "no window yet";
  EXPECT_TRUE(answers[1]);
  EXPECT_TRUE(answers[2]) << "no new window: the last decision stands";
  EXPECT_FALSE(answers[3]);
  EXPECT_TRUE(answers[4]);
  ASSERT_EQ(seen.size(), 3u);
  // The second window starts at sample 512 of the stream: frame sample 192 of the second frame.
  EXPECT_EQ(seen[1][0], 192.0f / 32768.0f);
  // Stream sample 1023 is sample 63 of the fourth frame, and (192 + 511) % 320 = 63.
  EXPECT_EQ(seen[1][511], static_cast<float>((192 + 511) % 320) / 32768.0f);
  for (const auto& window : seen) EXPECT_EQ(window.size(), 512u);
}

/// The Silero model of the tests, as the models folder names it.
std::optional<fs::path> silero_models(const TempDir& dir) {
  // The test model is copied in under the name `load` expects.
  const fs::path model = QUARN_SILERO_MODEL;
  if (!fs::exists(model)) return std::nullopt;
  fs::copy_file(model, dir / "silero_vad.onnx");
  return dir.path();
}

TEST(VadTest, SileroGateFindsSpeechAndNotSilence) {
  TempDir dir;
  const auto models = silero_models(dir);
  if (!models)
    VOICE_SKIP_OUTSIDE_CI(std::string(QUARN_SILERO_MODEL) + " is missing: run scripts/install-deps");
  const auto wav =
      test::spoken_wav(dir.path(), "Hello there, could you tell me what the weather is like today?");
  if (!wav) VOICE_SKIP_OUTSIDE_CI("espeak-ng and sox are needed: run scripts/install-deps");
  const auto speech = ears::read_wav_16k_mono(*wav);
  ASSERT_TRUE(speech.has_value()) << speech.error();

  auto gate = VoiceGate::load(*models);
  ASSERT_TRUE(gate.has_value()) << gate.error();
  // Two seconds of silence, the speech, two seconds of silence.
  std::vector<int16_t> samples(32000, 0);
  // The float speech is scaled back to int16 with the same 32768 the gate divides by.
  for (float s : *speech) samples.push_back(static_cast<int16_t>(s * 32768.0f));
  const size_t speech_end = samples.size();
  samples.resize(samples.size() + 32000, 0);
  int voiced_in_silence = 0, voiced_in_speech = 0, speech_frames = 0;
  // Frames are 320 samples. Silence counts only frames wholly inside the first 32,000 samples;
  // speech counts only frames wholly between 32,000 and speech_end.
  for (size_t at = 0; at + 320 <= samples.size(); at += 320) {
    const bool voiced = gate->voice(std::span(samples).subspan(at, 320));
    if (at + 320 <= 32000) voiced_in_silence += voiced;
    if (at >= 32000 && at + 320 <= speech_end) {
      ++speech_frames;
      voiced_in_speech += voiced;
    }
  }
  EXPECT_EQ(voiced_in_silence, 0);
  EXPECT_GT(voiced_in_speech, speech_frames / 2) << "of " << speech_frames << " speech frames";
  // 16,000 zero samples run 31 whole windows in one call, and only the last window's decision is
  // returned.
  EXPECT_FALSE(gate->voice(std::vector<int16_t>(16000, 0))) << "half a second of silence closes the gate";
}

TEST(VadTest, DamagedSileroModelIsAnErrorNotACrash) {
  TempDir dir;
  common::test::write_text(dir / "silero_vad.onnx", "not a model");
  // The damaged file is refused in the try process, so `load` returns an error naming the file
  // instead of crashing.
  const auto gate = VoiceGate::load(dir.path());
  ASSERT_FALSE(gate.has_value());
  EXPECT_NE(gate.error().find("silero_vad.onnx"), std::string::npos) << gate.error();
}

}  // namespace
}  // namespace voice
