/*
 * Tests the pure helpers split_sentences and to_pcm16 with tables of cases. It checks Mouth::say
 * against a FakeEngine that records its calls and play_on against a FakeOutput that records
 * writes, drain polls and stops. Mouth::load is tested on temporary folders built file by file.
 * One test goes through the real library when its model files can be made, and is otherwise handed
 * to VOICE_SKIP_OUTSIDE_CI.
 */
#include "voice/speech/mouth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/error.h"
#include "common/process.h"
#include "common/testing/temp_dir.h"
#include "voice/audio/pulse_out.h"
#include "voice/speech/ears.h"
#include "voice/speech/sherpa_api.h"
#include "voice/speech/speaker.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using common::test::write_text;

// The table fixes the cutting rules. "Well..." stays whole because only the last '.' is followed
// by a space. "Mr. Smith" is split. A newline or tab after a mark does not end a sentence. The
// last case checks that multi-byte UTF-8 passes through intact and that trimming removes the
// multi-byte run before "Fin.".
TEST(MouthTest, SplitSentences) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view text;
    V sentences;
  } cases[] = {
      {"Hello there. How are you?", V{"Hello there.", "How are you?"}},
      {"   \t\n ", V{}},
      {"", V{}},
      {". . .", V{".", ".", "."}},
      {"end.start", V{"end.start"}},
      {"end. start", V{"end.", "start"}},
      {"It costs 3.5 pounds.", V{"It costs 3.5 pounds."}},
      {"Well... maybe", V{"Well...", "maybe"}},
      {"Stop!! Now", V{"Stop!!", "Now"}},
      {"Mr. Smith came", V{"Mr.", "Smith came"}},
      {"Line one.\nLine two.", V{"Line one.\nLine two."}},
      {"Tab.\tNext", V{"Tab.\tNext"}},
      {"no end mark here", V{"no end mark here"}},
      {"Caf\xC3\xA9? Oui! \xE3\x80\x80"
       "Fin.",
       V{"Caf\xC3\xA9?", "Oui!", "Fin."}},
  };
  for (const auto& c : cases) EXPECT_EQ(mouth::split_sentences(c.text), c.sentences) << c.text;
}

// Traced: 0.5·32767 = 16383.5 truncates to 16383 and 0.99999 gives 32766.67, stored as 32766. 1e-6
// gives 0.03, stored as 0. -2 and -inf both give -32767, never -32768, and NaN gives 0.
TEST(MouthTest, SamplesBecomeClampedTruncatedPcm) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float in[] = {0.0f, 1.0f, -1.0f, 1.5f, -2.0f, 0.5f, -0.5f, 1e-6f, -1e-6f, nan, inf, -inf, 0.99999f};
  const std::vector<int16_t> want = {0, 32767, -32767, 32767, -32767, 16383, -16383,
                                     0, 0,     0,      32767, -32767, 32766};
  EXPECT_EQ(mouth::to_pcm16(in), want);
}

/// An engine that hands back a prepared result and counts its calls.
struct FakeEngine : Mouth::Engine {
  bool null_result = false;
  SherpaOnnxGeneratedAudio audio{};
  int calls = 0;
  std::string last_text;
  std::optional<std::string> generate(
      const std::string& text, int32_t, float,
      const std::function<void(const SherpaOnnxGeneratedAudio*)>& take) override {
    ++calls;
    last_text = text;
    take(null_result ? nullptr : &audio);
    return std::nullopt;
  }
};

// The brace order {samples, n, sample_rate} follows the field order of SherpaOnnxGeneratedAudio. n
// = -1 fails even with a valid pointer, and n = 0 succeeds with no samples.
TEST(MouthTest, SayChecksWhatTheEngineGives) {
  const float samples[] = {0.25f, -0.5f, 1.0f};
  struct Case {
    bool null_result;
    SherpaOnnxGeneratedAudio audio;
    std::string error;  // empty: success
  } cases[] = {
      {true, {}, "tts: audio is null"},
      {false, {samples, -1, 24000}, "tts: no samples found"},
      {false, {nullptr, 3, 24000}, "tts: audio samples are null"},
      {false, {samples, 3, 0}, "tts: sample rate 0 cannot be played"},
      {false, {samples, 3, 24000}, ""},
      {false, {samples, 0, 24000}, ""},
  };
  for (const auto& c : cases) {
    auto engine = std::make_unique<FakeEngine>();
    engine->null_result = c.null_result;
    engine->audio = c.audio;
    Mouth mouth(std::move(engine));
    auto got = mouth.say("Hello.", 3, 1.0f);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      // The expected samples are the first n entries of the table, so the n = 0 case expects an
      // empty vector.
      EXPECT_EQ(got->samples, std::vector<float>(samples, samples + c.audio.n));
      EXPECT_EQ(got->sample_rate, 24000);
    } else {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(MouthTest, ATextWithNulNeverReachesTheEngine) {
  auto engine = std::make_unique<FakeEngine>();
  FakeEngine* fake = engine.get();
  Mouth mouth(std::move(engine));
  // The explicit length 11 keeps the embedded NUL; the C-string constructor would stop at it.
  auto got = mouth.say(std::string("Hello\0world", 11), 3, 1.0f);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "tts: text holds a NUL character");
  // A call count of zero shows that the NUL check runs before the engine is used.
  EXPECT_EQ(fake->calls, 0);
}

// Each step supplies the item the previous check asked for, so the error moves along the fixed
// order. A folder named voices.bin and a file named espeak-ng-data show that the kind of each path
// matters, not just its presence.
TEST(MouthTest, LoadChecksTheModelFilesInOrder) {
  TempDir dir;
  const fs::path k = dir / "kokoro-multi-lang-v1_0";
  auto error = [&] {
    auto got = Mouth::load(k, 1, "en-us");
    return got.has_value() ? std::string("(loaded)") : got.error();
  };
  EXPECT_EQ(error(), "missing file: " + (k / "model.onnx").string());
  write_text(k / "model.onnx", "x");
  fs::create_directories(k / "voices.bin");  // a folder where a file belongs
  EXPECT_EQ(error(), "missing file: " + (k / "voices.bin").string());
  fs::remove(k / "voices.bin");
  write_text(k / "voices.bin", "x");
  EXPECT_EQ(error(), "missing file: " + (k / "tokens.txt").string());
  write_text(k / "tokens.txt", "x");
  EXPECT_EQ(error(), "missing file: " + (k / "lexicon-us-en.txt").string());
  write_text(k / "lexicon-us-en.txt", "x");
  write_text(k / "espeak-ng-data", "a file where a folder belongs");
  EXPECT_EQ(error(), "missing dir: " + (k / "espeak-ng-data").string());
}

// All the file checks pass here, so the failure comes from starting the worker. The test process
// keeps running to its assertions, and the error text names the folder.
TEST(MouthTest, DamagedKokoroFilesFailTheLoadWithoutACrash) {
  TempDir dir;
  const fs::path k = dir / "kokoro-multi-lang-v1_0";
  write_text(k / "model.onnx", std::string(4096, '\x7f'));
  write_text(k / "voices.bin", std::string(1024, '\0'));
  write_text(k / "tokens.txt", "$ 0\na 1\n");
  write_text(k / "lexicon-us-en.txt", "hello h e l o\n");
  fs::create_directories(k / "espeak-ng-data");
  auto got = Mouth::load(k, 1, "en-us");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "SherpaOnnxCreateOfflineTts failed: the model files in " + k.string() +
                             " are damaged or not a Kokoro voice");
}

TEST(MouthTest, AStandInKokoroModelLoadsAndSpeaksThroughTheLibrary) {
  TempDir dir;
  const fs::path k = dir / "kokoro-multi-lang-v1_0";
  if (auto missing = test::make_standin_kokoro(k)) VOICE_SKIP_OUTSIDE_CI(*missing);

  common::test::ScopedEnv models("QUARN_VOICE_MODELS", dir.path().c_str());
  ASSERT_EQ(ears::kokoro_models_dir(), dir.path());
  boost::system::result<Mouth, std::string> mouth = std::string("not loaded");
  {
    // load runs under ORT_LOCK as its header requires. The scope releases the lock before say
    // runs.
    std::lock_guard lock(ORT_LOCK);
    mouth = Mouth::load(k, 1, "en-us");
  }
  ASSERT_TRUE(mouth.has_value()) << mouth.error();
  const auto audio = mouth->say("Hello there.", speaker::voice_id("af_sky"), 1.0f);
  ASSERT_TRUE(audio.has_value()) << audio.error();
  // The stand-in answers with a 0.5 * sin 440 Hz tone at 24 kHz, 240 samples per phoneme token.
  EXPECT_EQ(audio->sample_rate, 24000);
  ASSERT_FALSE(audio->samples.empty());
  EXPECT_EQ(audio->samples.size() % 240, 0u);
  for (size_t i : {size_t{0}, size_t{17}, size_t{239}})
    EXPECT_NEAR(audio->samples[i], 0.5 * std::sin(2 * M_PI * 440 * i / 24000), 1e-3) << i;
}

/// An output that records what playback does to it.
struct FakeOutput : PcmOutput {
  std::vector<std::vector<int16_t>> writes;
  int stops = 0, drain_polls = 0, polls_until_drained = 2, fail_write = -1;
  std::function<void()> on_write, on_drain_poll;
  size_t period_frames() const override { return 4; }
  void write(std::span<const int16_t> frames) override {
    if (static_cast<int>(writes.size()) == fail_write) throw common::Error("Connection terminated");
    writes.emplace_back(frames.begin(), frames.end());
    if (on_write) on_write();
  }
  bool drained() override {
    ++drain_polls;
    if (on_drain_poll) on_drain_poll();
    return drain_polls >= polls_until_drained;
  }
  void stop() override { ++stops; }
};

// Ten samples of 0.5 become 16383 each and go out as writes of 4, 4 and 2 frames. Playback ends on
// its own at the second poll, so stop() is never called.
TEST(MouthTest, PlayWritesPeriodsThenWaitsForTheDrain) {
  const std::vector<float> samples(10, 0.5f);
  std::atomic<bool> stop = false;
  FakeOutput out;
  ASSERT_TRUE(mouth::play_on(out, samples, stop).has_value());
  ASSERT_EQ(out.writes.size(), 3u);
  EXPECT_EQ(out.writes[0], std::vector<int16_t>(4, 16383));
  EXPECT_EQ(out.writes[2].size(), 2u);
  EXPECT_EQ(out.drain_polls, 2);
  EXPECT_EQ(out.stops, 0);
}

TEST(MouthTest, StopFlagCutsPlaybackShort) {
  const std::vector<float> samples(40, 0.5f);
  {
    // Raised before the first write: the stream is stopped, nothing written, still success.
    std::atomic<bool> stop = true;
    FakeOutput out;
    ASSERT_TRUE(mouth::play_on(out, samples, stop).has_value());
    EXPECT_TRUE(out.writes.empty());
    EXPECT_EQ(out.stops, 1);
  }
  {
    // Raised after the second write.
    std::atomic<bool> stop = false;
    FakeOutput out;
    out.on_write = [&] {
      // The flag is raised during the second write, and the check before the third write sees it.
      if (out.writes.size() == 2) stop = true;
    };
    ASSERT_TRUE(mouth::play_on(out, samples, stop).has_value());
    EXPECT_EQ(out.writes.size(), 2u);
    EXPECT_EQ(out.stops, 1);
  }
  {
    // Raised while draining, at the third look.
    std::atomic<bool> stop = false;
    FakeOutput out;
    out.polls_until_drained = 1000;
    out.on_drain_poll = [&] {
      // drained() never turns true here, so the loop ends only because the flag is raised on the
      // third poll. The output is then stopped after all 10 writes.
      if (out.drain_polls == 3) stop = true;
    };
    ASSERT_TRUE(mouth::play_on(out, samples, stop).has_value());
    EXPECT_EQ(out.writes.size(), 10u);
    EXPECT_EQ(out.stops, 1);
    EXPECT_EQ(out.drain_polls, 3);
  }
}

TEST(MouthTest, PlaybackErrorsComeBackAsText) {
  const std::vector<float> samples(10, 0.5f);
  std::atomic<bool> stop = false;
  FakeOutput out;
  // The first write succeeds and the second throws. Its message comes back as the error text.
  out.fail_write = 1;
  auto got = mouth::play_on(out, samples, stop);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Connection terminated");
  // No samples: nothing is touched.
  FakeOutput idle;
  // An empty span returns before touching the output, so there are no writes and no stop.
  EXPECT_TRUE(mouth::play_on(idle, {}, stop).has_value());
  EXPECT_TRUE(idle.writes.empty());
  EXPECT_EQ(idle.stops, 0);
}

}  // namespace
}  // namespace voice
