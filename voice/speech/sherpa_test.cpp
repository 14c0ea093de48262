/*
 * Tests the sherpa-onnx binding end to end. They check that only the exact mirrored library
 * version passes, and that the Silero voice detector, driven through the declared C structs, finds
 * synthesized speech padded with silence. They also check that loading a model in a separate trial
 * process turns damaged files into a plain false. The last test swaps in a shell script as the
 * worker program to pin down how the trial passes its flag and path and reads the exit status, and
 * restores the built worker afterwards.
 */
#include "voice/speech/sherpa.h"

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/process.h"
#include "common/testing/temp_dir.h"
#include "voice/audio/vad.h"
#include "voice/speech/ears.h"
#include "voice/speech/sherpa_api.h"
#include "voice/testing/support.h"

namespace voice::sherpa {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using common::test::write_text;

TEST(SherpaTest, OnlyTheMirroredVersionIsAccepted) {
  // Only the exact string passes: a neighbouring patch, a trailing space, a shorter "1.13", an
  // empty string and "1.13.80" are all refused with the same message form.
  EXPECT_EQ(version_error("1.13.8"), std::nullopt);
  for (const char* other : {"1.13.9", "1.13.7", "1.13.8 ", "1.13", "", "1.13.80"})
    EXPECT_EQ(version_error(other), fmt::format("sherpa-onnx {} found, 1.13.8 needed", other)) << other;
}

TEST(SherpaTest, TheInstalledLibraryIsTheMirroredVersion) { EXPECT_EQ(check_library(), std::nullopt); }

// Zeroing first leaves every field not set below at zero or null, as the C API expects of an
// unused option; `model.c_str()` is borrowed, so the string must outlive the returned config.
SherpaOnnxVadModelConfig silero_config(const std::string& model) {
  SherpaOnnxVadModelConfig config;
  std::memset(&config, 0, sizeof config);
  config.silero_vad.model = model.c_str();
  config.silero_vad.threshold = 0.5f;
  config.silero_vad.min_silence_duration = 0.25f;
  config.silero_vad.min_speech_duration = 0.25f;
  config.silero_vad.max_speech_duration = 20.0f;
  config.silero_vad.window_size = 512;
  config.sample_rate = 16000;
  config.num_threads = 1;
  config.provider = "cpu";
  return config;
}

/// Speech segments (start, length in samples) that Silero finds in `samples`.
std::vector<std::pair<int32_t, int32_t>> silero_segments(const std::string& model,
                                                         const std::vector<float>& samples) {
  const SherpaOnnxVadModelConfig config = silero_config(model);
  const SherpaOnnxVoiceActivityDetector* vad = SherpaOnnxCreateVoiceActivityDetector(&config, 30.0f);
  EXPECT_NE(vad, nullptr);
  if (vad == nullptr) return {};
  // Only whole 512-sample windows are fed, matching `window_size`; a tail shorter than a window is
  // dropped, so 1000 samples feed one window.
  for (size_t at = 0; at + 512 <= samples.size(); at += 512)
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, samples.data() + at, 512);
  // Flushing makes the detector close a segment still open at the end of the input, so speech
  // running up to the last window is not lost.
  SherpaOnnxVoiceActivityDetectorFlush(vad);
  std::vector<std::pair<int32_t, int32_t>> segments;
  // Each front segment is copied out and freed before it is popped, draining the queue until it is
  // empty.
  while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
    const SherpaOnnxSpeechSegment* segment = SherpaOnnxVoiceActivityDetectorFront(vad);
    segments.emplace_back(segment->start, segment->n);
    SherpaOnnxDestroySpeechSegment(segment);
    SherpaOnnxVoiceActivityDetectorPop(vad);
  }
  // The detector is only destroyed on the path where creation succeeded, since the early return
  // covers null.
  SherpaOnnxDestroyVoiceActivityDetector(vad);
  return segments;
}

TEST(SherpaTest, SileroLoadsThroughTheDeclaredStructsAndFindsTheSpeech) {
  const std::string model = QUARN_SILERO_MODEL;
  // A missing model or missing tools skip the test instead of failing it, so it only runs where
  // the install script has been run.
  if (!fs::exists(model)) GTEST_SKIP() << model << " is missing: run scripts/install-deps";
  TempDir dir;
  auto wav = test::spoken_wav(dir.path(), "The quick brown fox jumps over the lazy dog near the river bank.");
  if (!wav) GTEST_SKIP() << "espeak-ng and sox are needed: run scripts/install-deps";
  auto speech = ears::read_wav_16k_mono(*wav);
  ASSERT_TRUE(speech.has_value()) << speech.error();

  // One second of silence on either side of the speech.
  std::vector<float> samples(16000, 0.0f);
  samples.insert(samples.end(), speech->begin(), speech->end());
  samples.resize(samples.size() + 16000, 0.0f);
  const auto segments = silero_segments(model, samples);
  ASSERT_FALSE(segments.empty());
  int32_t covered = 0;
  for (auto [start, n] : segments) covered += n;
  // With one second (16000 samples) of leading silence, the first segment must start between 12000
  // and 24000 samples, that is 0.75 s to 1.5 s in.
  EXPECT_GE(segments.front().first, 16000 - 4000) << "speech starts after the leading second of silence";
  EXPECT_LE(segments.front().first, 16000 + 8000);
  // Summing the segment lengths must cover at least half the speech samples, which allows Silero
  // to trim quiet edges and gaps between words.
  EXPECT_GE(covered, static_cast<int32_t>(speech->size()) / 2);

  // Three seconds of pure silence must give no segment at all.
  EXPECT_TRUE(silero_segments(model, std::vector<float>(3 * 16000, 0.0f)).empty()) << "silence has no speech";
}

// Each load runs apart from the test process, so the truncated model and the 2048 bytes of junk
// report false instead of taking the test down; the intact model then loads, showing the trial
// itself works.
TEST(SherpaTest, ADamagedModelFailsInATrialAndTheProgramCarriesOn) {
  const std::string model = QUARN_SILERO_MODEL;
  if (!fs::exists(model)) GTEST_SKIP() << model << " is missing: run scripts/install-deps";
  TempDir dir;
  const fs::path damaged = dir / "silero_vad.onnx";
  // The real model cut short: a protobuf that ends in the middle of a tensor.
  std::string bytes = common::read_file(model);
  write_text(damaged, bytes.substr(0, bytes.size() / 3));
  EXPECT_EQ(loads_apart(vad::kTryFlag, damaged), false);
  write_text(damaged, std::string(2048, '\x7f'));
  EXPECT_EQ(loads_apart(vad::kTryFlag, damaged), false);
  EXPECT_EQ(loads_apart(vad::kTryFlag, model), true);
}

// The trial is a program of its own, started with the flag and the path: its exit decides, a
// crash is a failed load, and a program that cannot start is an error that names it.
TEST(SherpaTest, ATrialIsTheWorkerProgramRunWithTheFlagAndThePath) {
  TempDir dir;
  const fs::path worker = dir / "worker.sh";
  // The script records its arguments, each followed by '|', in a file next to itself, then picks
  // its outcome from the second argument: exit 0, abort by signal, or exit 1.
  write_text(worker,
             "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n"
             "case \"$2\" in good) exit 0 ;; crash) kill -ABRT $$ ;; *) exit 1 ;; esac\n");
  // The script needs the execute bit to be started as a program.
  fs::permissions(worker, fs::perms::owner_all);
  // The built worker is saved and restored before any ASSERT, so an early return cannot leave
  // later tests running the script.
  const fs::path built = worker_program();
  use_worker_program(worker);
  EXPECT_EQ(loads_apart("--try-it", "good"), true);
  // The flag comes first and the path second, exactly as passed to `loads_apart`.
  EXPECT_EQ(common::read_file(dir / "args"), "--try-it|good|");
  EXPECT_EQ(loads_apart("--try-it", "crash"), false);
  EXPECT_EQ(loads_apart("--try-it", "bad"), false);
  use_worker_program(dir / "missing");
  const auto missing = loads_apart("--try-it", "good");
  use_worker_program(built);
  // A program that cannot start gives an error rather than false, and its text must contain the
  // missing path.
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find((dir / "missing").string()), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace voice::sherpa
