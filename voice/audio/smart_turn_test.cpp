/*
 * Tests of the turn-completion pieces: the runtime library search, the log-mel features and the
 * model session. The feature tests check silence, padding and truncation, and a pure tone, and
 * compare the features with a numpy computation run through python3. The runtime tests build a
 * small model with a Python script and load it with the runtime beside the test program. A
 * scripted session checks that `complete` passes the session's answer on. Tests that need python3
 * packages skip, outside CI, when those are absent.
 */
#include "voice/audio/smart_turn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/durable_file.h"
#include "common/process.h"
#include "common/testing/temp_dir.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::write_text;

// The runtime in the build's program folder; `ort_library` must find exactly this file, and the
// load tests pass it directly so that QUARN_VOICE_ORT does not matter.
const fs::path kBundledOrt = fs::path(QUARN_BIN_DIR) / "libonnxruntime.so";

TEST(SmartTurnTest, RuntimeLibrarySearch) {
  TempDir dir;
  // `custom` serves as the setting, `beside` holds the runtime directly, and `in_lib` holds it
  // only under lib/. The "empty" folder holds neither, so the search must report nothing there.
  const fs::path custom = dir / "custom" / "ort.so", beside = dir / "beside", in_lib = dir / "in-lib";
  write_text(custom, "x");
  write_text(beside / "libonnxruntime.so", "x");
  write_text(in_lib / "lib" / "libonnxruntime.so", "x");
  fs::create_directories(dir / "empty");
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::optional<fs::path> program_dir;
    std::optional<fs::path> found;
  } cases[] = {
      {"the setting first", custom.string(), beside, custom},
      {"a missing setting falls through", (dir / "nope.so").string(), beside, beside / "libonnxruntime.so"},
      {"an empty setting falls through", "", beside, beside / "libonnxruntime.so"},
      {"lib/ beside the program", std::nullopt, in_lib, in_lib / "lib" / "libonnxruntime.so"},
      {"nothing beside the program", std::nullopt, dir / "empty", std::nullopt},
      {"no program folder: only the setting", custom.string(), std::nullopt, custom},
      {"no program folder and no setting", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(smartturn::ort_library_from(c.setting, c.program_dir), c.found) << c.name;

  // With QUARN_VOICE_ORT unset only the program's folder is left, so the search has to land on the
  // runtime beside the test program.
  ScopedEnv unset("QUARN_VOICE_ORT", nullptr);
  EXPECT_EQ(smartturn::ort_library(), kBundledOrt) << "the test program has the runtime beside it";
}

// Empty, 1 s and 12.5 s inputs all come out as 64,000 values (80 bands by 800 frames), because
// every input is padded or cut to 8 s.
TEST(SmartTurnTest, SilenceGivesMinusOneAndAHalfEverywhere) {
  const smartturn::Features features;
  for (size_t n : {size_t{0}, size_t{16000}, size_t{200000}}) {
    const auto out = features.compute(std::vector<float>(n, 0.0f));
    ASSERT_EQ(out.size(), 64000u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -1.5f; })) << n;
  }
}

// n samples of a tone at `hz`, at 16 kHz; for example, sine(440, 32000) is 2 s long.
std::vector<float> sine(double hz, size_t n, float amplitude = 0.3f) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * i / 16000));
  return out;
}

// `compute` keeps only the last 128,000 samples, so 192,000 samples must equal their last 128,000.
// 32,000 samples must equal the same samples behind 96,000 zeros (96,000 + 32,000 = 128,000). The
// equality is exact, bit for bit.
TEST(SmartTurnTest, PaddingAndTruncationKeepTheLastEightSeconds) {
  const smartturn::Features features;
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> twelve(192000);
  for (float& s : twelve) s = noise(random);
  const std::vector<float> last_eight(twelve.end() - 128000, twelve.end());
  EXPECT_EQ(features.compute(twelve), features.compute(last_eight)) << "12 s lose their first 4 s";

  const std::vector<float> two = sine(440, 32000);
  std::vector<float> padded(96000, 0.0f);
  padded.insert(padded.end(), two.begin(), two.end());
  EXPECT_EQ(features.compute(two), features.compute(padded)) << "2 s get 6 s of silence in front";
}

TEST(SmartTurnTest, ASineLightsTheBandAroundItsFrequency) {
  // Mel points are 45.2456 / 81 = 0.5586 mel apart. 1000 Hz (15 mel) lies between point 26
  // (968 Hz) and point 27 (1005.6 Hz); band 26 peaks at point 27, band 25 at point 26.
  const smartturn::Features features;
  // A full 8 s tone, so frames 100, 400 and 700 (start, middle and end) all see it.
  const auto out = features.compute(sine(1000, 128000));
  for (size_t frame : {size_t{100}, size_t{400}, size_t{700}}) {
    // The scan starts with band 0 as the loudest and compares from band 1 on; the strict `>` keeps
    // the lower band on a tie.
    size_t loudest = 0;
    for (size_t b = 1; b < smartturn::kBands; ++b)
      if (out[b * 800 + frame] > out[loudest * 800 + frame]) loudest = b;
    EXPECT_EQ(loudest, 26u) << "frame " << frame;
  }
}

/// The features numpy computes for `samples` (voice/testdata/turn_features.py).
std::optional<std::vector<float>> numpy_features(const TempDir& dir, const std::vector<float>& samples) {
  // The samples go to the script as raw native floats, and it answers in the same format.
  const fs::path in = dir / "in.f32", out = dir / "out.f32";
  write_text(in,
             std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)));
  // A nonzero exit or an exception from running python3 both give nothing, so the caller skips
  // instead of failing.
  try {
    const auto r = common::run_process(common::ProcessCommand(
        "/usr/bin/python3",
        {std::string(QUARN_VOICE_TESTDATA) + "/turn_features.py", in.string(), out.string()}));
    if (r.code != 0) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string bytes = common::read_file(out);
  // The byte count divided by four gives the number of floats; a trailing partial float is
  // dropped.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

TEST(SmartTurnTest, FeaturesAgreeWithAnIndependentComputation) {
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  // The phase 2π(200t + 600t²) glides from 200 Hz up to 200 + 1200 × 2.5 = 3200 Hz. These 2.5 s
  // exercise the padding, and the 150,000 samples (9.375 s) below exercise the truncation.
  std::vector<float> speechlike(40000);  // 2.5 s: a gliding tone over noise
  for (size_t i = 0; i < speechlike.size(); ++i) {
    const double t = static_cast<double>(i) / 16000;
    speechlike[i] = 0.4f * static_cast<float>(std::sin(2 * M_PI * (200 * t + 600 * t * t))) + noise(random);
  }
  std::vector<float> long_noise(150000);  // over 8 s
  for (float& s : long_noise) s = noise(random);
  const smartturn::Features features;
  TempDir dir;
  for (const auto* input : {&speechlike, &long_noise}) {
    const auto expected = numpy_features(dir, *input);
    if (!expected) VOICE_SKIP_OUTSIDE_CI("python3-numpy is needed: run scripts/install-deps");
    const auto got = features.compute(*input);
    ASSERT_EQ(got.size(), expected->size());
    // The largest absolute difference over all 64,000 values must stay under 1e-3.
    float worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - (*expected)[i]));
    EXPECT_LT(worst, 1e-3f) << input->size() << " samples";
  }
}

/// A scratch models folder with the stand-in turn model.
std::optional<fs::path> standin_models(const TempDir& dir) {
  // A true result from `make_standin` means the model could not be made, so nothing is returned
  // and the test skips.
  if (test::make_standin("smart_turn_standin.py", dir.path())) return std::nullopt;
  return dir.path();
}

TEST(SmartTurnTest, TheStandInModelRunsThroughTheRuntime) {
  TempDir dir;
  const auto models = standin_models(dir);
  if (!models) VOICE_SKIP_OUTSIDE_CI("python3-onnx is needed: run scripts/install-deps");
  // With no override, `load` looks for smart-turn/smart-turn-v3.2-ir9.onnx inside the models
  // folder.
  ScopedEnv no_override("QUARN_VOICE_TURN_MODEL", nullptr);
  auto turn = SmartTurn::load(*models, kBundledOrt);
  ASSERT_TRUE(turn.has_value()) << turn.error();
  // The stand-in answers the logistic function of the features' mean: silence is -1.5 everywhere.
  const auto silent = turn->complete(std::vector<float>(32000, 0.0f));
  ASSERT_TRUE(silent.has_value()) << silent.error();
  // The mean of -1.5 gives 1 / (1 + e^1.5) ≈ 0.182.
  EXPECT_NEAR(*silent, 1 / (1 + std::exp(1.5)), 1e-6);
  const auto tone = sine(300, 64000);
  const auto features = turn->features(tone);
  // The mean is summed in double over all 64,000 features, and the answer must be its logistic
  // within 1e-5.
  double mean = 0;
  for (float v : features) mean += v;
  mean /= static_cast<double>(features.size());
  const auto toned = turn->complete(tone);
  ASSERT_TRUE(toned.has_value()) << toned.error();
  EXPECT_NEAR(*toned, 1 / (1 + std::exp(-mean)), 1e-5);

  // QUARN_VOICE_TURN_MODEL: relative to the models folder, or an absolute path.
  fs::rename(dir / "smart-turn", dir / "elsewhere");
  {
    // After the rename the default path no longer exists, so this load succeeds only if the
    // relative override is joined onto the models folder.
    ScopedEnv relative("QUARN_VOICE_TURN_MODEL", "elsewhere/smart-turn-v3.2-ir9.onnx");
    EXPECT_TRUE(SmartTurn::load(*models, kBundledOrt).has_value());
  }
  {
    ScopedEnv absolute("QUARN_VOICE_TURN_MODEL", (dir / "elsewhere/smart-turn-v3.2-ir9.onnx").c_str());
    // Joining an absolute path onto any folder yields the absolute path itself, so the models
    // folder that does not exist is never used.
    EXPECT_TRUE(SmartTurn::load("/nonexistent", kBundledOrt).has_value());
  }
}

TEST(SmartTurnTest, LoadErrorsAreTextsNotCrashes) {
  TempDir dir;
  ScopedEnv no_override("QUARN_VOICE_TURN_MODEL", nullptr);
  write_text(dir / "not-a-library.so", "text");
  write_text(dir / "damaged" / "smart-turn" / "smart-turn-v3.2-ir9.onnx", "not a model at all");
  fs::create_directories(dir / "empty");
  auto error = [](const fs::path& models, const std::optional<fs::path>& library) {
    auto turn = SmartTurn::load(models, library);
    return turn.has_value() ? std::string("loaded") : turn.error();
  };
  // Without a runtime library given, the error is exactly this text.
  EXPECT_EQ(error(dir.path(), std::nullopt), "libonnxruntime.so not found");
  // A file that is not a library gives the loader's error, which names the file.
  EXPECT_NE(error(dir.path(), dir / "not-a-library.so").find("not-a-library.so"), std::string::npos);
  // An empty models folder gives an error naming the model file; a damaged model only has to give
  // some nonempty error.
  const std::string missing = error(dir / "empty", kBundledOrt);
  EXPECT_NE(missing.find("smart-turn-v3.2-ir9.onnx"), std::string::npos) << missing;
  const std::string damaged = error(dir / "damaged", kBundledOrt);
  EXPECT_NE(damaged, "loaded");
  EXPECT_FALSE(damaged.empty());
}

/// Answers from a script, for the paths around the runtime.
class FakeSession : public SmartTurn::Session {
 public:
  // The session gives the same answer on every run. It checks that each input holds 64,000
  // features, so `complete` must build full features even from 100 samples or none.
  explicit FakeSession(boost::system::result<float, std::string> answer) : answer_(std::move(answer)) {}
  boost::system::result<float, std::string> run(std::span<const float> features) override {
    EXPECT_EQ(features.size(), 64000u);
    return answer_;
  }

 private:
  boost::system::result<float, std::string> answer_;
};

TEST(SmartTurnTest, CompletePassesTheSessionsAnswerOn) {
  // The float converts to the result's value, and the std::string below converts to its error.
  SmartTurn ok(std::make_unique<FakeSession>(0.9f));
  EXPECT_EQ(*ok.complete(std::vector<float>(100, 0.0f)), 0.9f);
  SmartTurn failing(std::make_unique<FakeSession>(std::string("empty output")));
  // An empty input still reaches the session, and the session's error text comes back word for
  // word.
  EXPECT_EQ(failing.complete({}).error(), "empty output");
}

}  // namespace
}  // namespace voice
