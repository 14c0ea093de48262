// Runs the built quarn-voice the way a user would.

#include <gtest/gtest.h>

#include <cmath>

#include "common/process.h"
#include "common/testing/temp_dir.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;
using common::testing::write_text;

const std::string kUsage = "usage: quarn-voice --transcribe FILE.wav (models: QUARN_VOICE_MODELS)\n";

common::ProcessResult run_voice(const TempDir& home, std::vector<std::string> args,
                                std::optional<fs::path> models = std::nullopt) {
  common::ProcessCommand command(std::string(QUARN_BIN_DIR) + "/quarn-voice", std::move(args));
  command.set_env("HOME", home.path().string()).remove_env("LOCALAPPDATA").remove_env("XDG_DATA_HOME");
  if (models)
    command.set_env("QUARN_VOICE_MODELS", models->string());
  else
    command.remove_env("QUARN_VOICE_MODELS");
  return common::run_process(command, std::chrono::seconds(60));
}

TEST(MainTest, TranscribeAsANewUserRunsIt) {
  TempDir home;
  const fs::path models = home / "models";
  const fs::path wav = home / "hello.wav";
  // A valid file: 0.1 s of silence, PCM 16-bit mono at 16 kHz.
  const std::string_view header(
      "RIFF\x24\x0d\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0"
      "data\x40\x06\0\0",
      44);
  write_text(wav, std::string(header) + std::string(1600 * 2, '\0'));

  auto r = run_voice(home, {"--transcribe"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, kUsage);
  r = run_voice(home, {"--transcribe", wav.string()});
  EXPECT_EQ(r.code, 2) << "no models folder anywhere";
  EXPECT_EQ(r.err, kUsage);

  write_text(models / "silero_vad.onnx", "marker");
  r = run_voice(home, {"--transcribe", (home / "absent.wav").string()}, models);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  write_text(home / "text.wav", "just some text");
  r = run_voice(home, {"--transcribe", (home / "text.wav").string()}, models);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "not RIFF\n");

  r = run_voice(home, {"--transcribe", wav.string()}, models);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.err,
      "missing " + (models / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/encoder.int8.onnx").string() + "\n");
  EXPECT_EQ(r.out, "");
}

TEST(MainTest, TranscribePrintsWhatTheRecogniserHeard) {
  TempDir home;
  const fs::path models = home / "models";
  write_text(models / "silero_vad.onnx", "marker");
  if (auto error =
          testing::make_standin("parakeet_standin.py", models / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8"))
    VOICE_SKIP_OUTSIDE_CI(*error);
  // Half a second of silence, a second of tone, half a second of silence.
  std::vector<int16_t> samples(32000, 0);
  for (size_t i = 8000; i < 24000; ++i)
    samples[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 440 * i / 16000));
  write_text(home / "tone.wav", testing::wav_bytes(samples));
  write_text(home / "silence.wav", testing::wav_bytes(std::vector<int16_t>(16000, 0)));

  auto r = run_voice(home, {"--transcribe", (home / "tone.wav").string()}, models);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hi\n");
  r = run_voice(home, {"--transcribe", (home / "silence.wav").string()}, models);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\n");

  // A damaged encoder: the documented error, not a crash.
  write_text(models / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/encoder.int8.onnx",
             std::string(100, '\x7f'));
  r = run_voice(home, {"--transcribe", (home / "tone.wav").string()}, models);
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(r.signaled);
  EXPECT_NE(r.err.find("SherpaOnnxCreateOfflineRecognizer failed\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace voice
