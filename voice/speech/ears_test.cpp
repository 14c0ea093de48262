/*
 * Tests the WAV reader against hand-built RIFF files, the file-type and size limits, the sample
 * scaling, the models folder search, the recogniser load and its failure paths, transcription
 * trimming and the exit codes of the transcribe command. The byte helpers at the top assemble
 * little-endian chunks, so each case shows its exact layout. ModelsEnv points HOME at a temporary
 * folder and clears the other variables, so searches see only what a test writes. The load tests
 * check afterwards that ORT_LOCK can be taken again.
 */
#include "voice/speech/ears.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <sstream>
#include <variant>

#include "common/testing/temp_dir.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::write_text;
using namespace std::string_literals;

// Low byte first: le16(0x1234) gives bytes 0x34, 0x12; le32 appends the upper half after the
// lower.
std::string le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string chunk(std::string_view id, std::string_view body) {
  // The size written is the unpadded body length, and an odd body gets one zero pad byte, as the
  // reader expects.
  std::string out = std::string(id) + le32(static_cast<uint32_t>(body.size())) + std::string(body);
  if (body.size() % 2) out += '\0';
  return out;
}
std::string fmt_body(uint32_t format, uint32_t channels, uint32_t rate, uint32_t bits) {
  // Fields in order: format, channels, rate, byte rate, block align, bits. For mono 16-bit 16 kHz
  // the byte rate is 16000 * 1 * 16 / 8 = 32000 and the block align is 2.
  return le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
         le16(channels * bits / 8) + le16(bits);
}
std::string riff(std::string_view chunks) {
  // The RIFF size counts the WAVE id plus the chunks, hence 4 + chunks.size().
  return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + std::string(chunks);
}

// A 24-byte fmt chunk (8 header bytes + 16 body bytes) for PCM, mono, 16 kHz, 16-bit, shared by
// most cases.
const std::string kFmt = chunk("fmt ", fmt_body(1, 1, 16000, 16));
// Three samples: 0, 16384 (0.5), -32768 (-1.0).
const std::string kSamples = le16(0) + le16(16384) + le16(0x8000);

TEST(EarsTest, WavReaderTable) {
  struct Case {
    std::string name, bytes;
    // Each case expects either these exact floats or this exact error text; the variant says
    // which.
    std::variant<std::vector<float>, std::string> want;
  } cases[] = {
      {"plain", riff(kFmt + chunk("data", kSamples)), std::vector<float>{0.0f, 0.5f, -1.0f}},
      {"stereo", riff(chunk("fmt ", fmt_body(1, 2, 16000, 16)) + chunk("data", kSamples + le16(0))),
       "channels 2"},
      {"44.1 kHz", riff(chunk("fmt ", fmt_body(1, 1, 44100, 16)) + chunk("data", kSamples)),
       "sample rate 44100"},
      {"24-bit", riff(chunk("fmt ", fmt_body(1, 1, 16000, 24)) + chunk("data", "abcdef")), "bits 24"},
      {"float", riff(chunk("fmt ", fmt_body(3, 1, 16000, 32)) + chunk("data", "abcd")), "audio format 3"},
      {"extensible",
       riff(chunk("fmt ", fmt_body(0xFFFE, 1, 16000, 16) + le16(22) + std::string(22, '\0')) +
            chunk("data", kSamples)),
       "audio format 65534"},
      {"LIST before data",
       riff(kFmt + chunk("LIST", "INFOISFT"s + le32(5) + "abcde") + chunk("data", kSamples)),
       std::vector<float>{0.0f, 0.5f, -1.0f}},
      {"fmt after data", riff(chunk("data", kSamples) + kFmt), std::vector<float>{0.0f, 0.5f, -1.0f}},
      {"odd chunk padded", riff(kFmt + chunk("junk", "abc") + chunk("data", kSamples)),
       std::vector<float>{0.0f, 0.5f, -1.0f}},
      {"later data wins", riff(kFmt + chunk("data", le16(16384)) + chunk("data", le16(0))),
       std::vector<float>{0.0f}},
      {"odd data", riff(kFmt + chunk("data", kSamples + "x")), "data size not multiple of 2"},
      {"empty data", riff(kFmt + chunk("data", "")), std::vector<float>{}},
      {"no data", riff(kFmt), "no data chunk"},
      {"no fmt", riff(chunk("data", kSamples)), "audio format 0"},
      {"header only", riff(""), "audio format 0"},
      {"small fmt", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16).substr(0, 14)) + chunk("data", kSamples)),
       "fmt chunk too small"},
      {"fmt cut off", riff("fmt " + le32(16) + fmt_body(1, 1, 16000, 16).substr(0, 10)),
       "fmt data truncated"},
      {"not RIFF", "RIFX" + le32(4) + "WAVE", "not RIFF"},
      {"not WAVE", "RIFF" + le32(4) + "AVI ", "not WAVE"},
      {"short", "RIFF", "file too short for a RIFF header"},
      {"empty file", "", "file too short for a RIFF header"},
      {"data runs past end", riff(kFmt + "data" + le32(8) + kSamples),
       "data chunk runs past the end of the file"},
      {"data size near 2^32", riff(kFmt + "data" + le32(0xFFFFFFFE) + kSamples),
       "data chunk runs past the end of the file"},
      {"junk size near 2^32 ends the walk",
       riff(kFmt + chunk("data", kSamples) + "junk" + le32(0xFFFFFFFF) + "ab"),
       std::vector<float>{0.0f, 0.5f, -1.0f}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = dir / "in.wav";
    write_text(path, c.bytes);
    auto got = ears::read_wav_16k_mono(path);
    if (const auto* samples = std::get_if<std::vector<float>>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *samples) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.name;
    }
  }
}

TEST(EarsTest, WavReaderReportsTheSystemErrorOfAFileThatCannotBeRead) {
  TempDir dir;
  // The error carries the system's text for the missing file, since read_regular_file appends
  // strerror.
  auto got = ears::read_wav_16k_mono(dir / "absent.wav");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("No such file or directory"), std::string::npos) << got.error();
}

TEST(EarsTest, WavReaderTakesOnlyRegularFilesOfASaneSize) {
  TempDir dir;
  const fs::path big = dir / "big.wav", fifo = dir / "fifo.wav", folder = dir / "folder.wav";
  write_text(big, "");
  // Exactly 48 MiB of zero bytes sits at the limit, so it is read and then rejected as not RIFF.
  fs::resize_file(big, 48u << 20);
  fs::create_directory(folder);
  // A FIFO with no writer: a blocking open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {folder, "not a regular file: " + folder.string()},
      {fifo, "not a regular file: " + fifo.string()},
      {"/dev/zero", "not a regular file: /dev/zero"},
      {big, "not RIFF"},  // at the limit it is read
  };
  for (const auto& c : cases) {
    auto got = ears::read_wav_16k_mono(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error(), c.error);
  }
  // One byte over the limit is refused before reading, with the size given in whole MiB.
  fs::resize_file(big, (48u << 20) + 1);
  EXPECT_EQ(ears::read_wav_16k_mono(big).error(), big.string() + " is larger than 48 MiB");
}

TEST(EarsTest, SampleConversionDividesBy32768) {
  // The extremes: -32768 maps to exactly -1.0, and 32767 to just below 1.0.
  const int16_t in[] = {0, 1, -1, 32767, -32768, 16384};
  const std::vector<float> want = {0.0f, 1.0f / 32768, -1.0f / 32768, 32767.0f / 32768, -1.0f, 0.5f};
  EXPECT_EQ(ears::i16_to_f32(in), want);
}

/// A scratch HOME with nothing of the user's: models are found only where a test puts them.
struct ModelsEnv {
  // dir is declared first so that it exists before home takes its path.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  // With these unset, the only default candidate is HOME/.local/share/quarn-voice/models.
  ScopedEnv local{"LOCALAPPDATA", nullptr};
  ScopedEnv xdg{"XDG_DATA_HOME", nullptr};
  ScopedEnv models{"QUARN_VOICE_MODELS", nullptr};
};

TEST(EarsTest, ModelsFolderSearch) {
  ModelsEnv env;
  const fs::path home_models = env.dir / ".local/share/quarn-voice/models";
  const fs::path named = env.dir / "named";
  // Nothing is written yet, so no candidate holds the marker.
  EXPECT_EQ(ears::models_dir(), std::nullopt);

  write_text(home_models / "silero_vad.onnx", "x");
  EXPECT_EQ(ears::models_dir(), home_models);
  {
    // A named folder without the marker is passed over.
    fs::create_directories(named);
    ScopedEnv m("QUARN_VOICE_MODELS", named.c_str());
    EXPECT_EQ(ears::models_dir(), home_models);
    write_text(named / "silero_vad.onnx", "x");
    // Once the named folder has the marker, it is preferred over the default.
    EXPECT_EQ(ears::models_dir(), named);
  }
  {
    // LOCALAPPDATA moves the default candidate to an empty folder, and QUARN_VOICE_MODELS is unset
    // again in this scope, so nothing is found.
    ScopedEnv l("LOCALAPPDATA", (env.dir / "local").c_str());
    EXPECT_EQ(ears::models_dir(), std::nullopt);
  }
  // The Kokoro search has its own marker: a root with only the Kokoro model serves synthesis.
  EXPECT_EQ(ears::kokoro_models_dir(), std::nullopt);
  write_text(named / "kokoro-multi-lang-v1_0/model.onnx", "x");
  ScopedEnv m("QUARN_VOICE_MODELS", named.c_str());
  // With the speech marker gone from named, models_dir falls back to the home folder while
  // kokoro_models_dir still finds named.
  fs::remove(named / "silero_vad.onnx");
  EXPECT_EQ(ears::kokoro_models_dir(), named);
  EXPECT_EQ(ears::models_dir(), home_models);
}

TEST(EarsTest, LoadNamesTheFirstMissingModelFile) {
  TempDir dir;
  const fs::path rec = dir / ears::kRecognizerDir;
  // An empty temporary folder: the encoder is checked first, so it is the one named.
  auto got = Ears::load(dir.path(), 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "missing " + (rec / "encoder.int8.onnx").string());
  write_text(rec / "encoder.int8.onnx", "x");
  write_text(rec / "decoder.int8.onnx", "x");
  // With the encoder and decoder present, the joiner is the first missing file.
  got = Ears::load(dir.path(), 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "missing " + (rec / "joiner.int8.onnx").string());
}

TEST(EarsTest, DamagedModelFilesGiveTheLoadErrorAndLeaveTheProgramRunning) {
  TempDir dir;
  const fs::path rec = dir / ears::kRecognizerDir;
  for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"})
    write_text(rec / name, std::string(4096, '\x7f'));
  write_text(rec / "tokens.txt", "<blk> 0\na 1\n");
  // The trial refuses these files, so the error is the damaged-files text naming the folder.
  auto got = Ears::load(dir.path(), 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "SherpaOnnxCreateOfflineRecognizer failed: the model files in " + rec.string() +
                             " are damaged or not this recogniser's");
  // ORT_LOCK was released on the way out.
  EXPECT_TRUE(ORT_LOCK.try_lock());
  // Unlocking again leaves the lock free for later tests.
  ORT_LOCK.unlock();
}

TEST(EarsTest, AStandInRecogniserLoadsAndTranscribesThroughTheLibrary) {
  TempDir dir;
  if (auto error = test::make_standin("parakeet_standin.py", dir / ears::kRecognizerDir))
    VOICE_SKIP_OUTSIDE_CI(*error);
  auto ears = Ears::load(dir.path(), 4);
  ASSERT_TRUE(ears.has_value()) << ears.error();
  // The stand-in answers "hi" to the first loud frame and nothing to silence.
  std::vector<float> sound(16000, 0.0f);
  // A 440 Hz tone at half amplitude from sample 4000 to 11999, the middle half second of one
  // second.
  for (size_t i = 4000; i < 12000; ++i)
    sound[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 16000));
  EXPECT_EQ(ears->transcribe(sound), "hi");
  // Plain silence and an empty span both give empty text.
  EXPECT_EQ(ears->transcribe(std::vector<float>(16000, 0.0f)), "");
  EXPECT_EQ(ears->transcribe({}), "");
  EXPECT_TRUE(ORT_LOCK.try_lock());
  ORT_LOCK.unlock();
}

TEST(EarsTest, AWellFormedModelInTheWrongRoleIsRefusedByPathAndTheProgramRunsOn) {
  TempDir dir;
  const fs::path rec = dir / ears::kRecognizerDir;
  if (auto error = test::make_standin("parakeet_standin.py", rec)) VOICE_SKIP_OUTSIDE_CI(*error);
  if (auto error = test::make_standin("kokoro_standin.py", dir / "kokoro")) VOICE_SKIP_OUTSIDE_CI(*error);
  // The synthesis model copied over the decoder: sherpa-onnx creates the recogniser and then
  // crashes on the first decode.
  fs::copy_file(dir / "kokoro" / "model.onnx", rec / "decoder.int8.onnx",
                fs::copy_options::overwrite_existing);
  // The load must fail through the trial rather than crash this process, and the error must name
  // the folder.
  auto got = Ears::load(dir.path(), 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("SherpaOnnxCreateOfflineRecognizer failed")) << got.error();
  EXPECT_NE(got.error().find(rec.string()), std::string::npos) << got.error();
  EXPECT_TRUE(ORT_LOCK.try_lock());
  ORT_LOCK.unlock();
}

// Records how many samples it was given and returns whatever text the test set.
struct FakeRecognizer : Ears::Engine {
  std::string text;
  size_t heard = 0;
  std::string decode(std::span<const float> samples) override {
    heard = samples.size();
    return text;
  }
};

TEST(EarsTest, TranscribeTrimsTheEngineText) {
  auto engine = std::make_unique<FakeRecognizer>();
  // A raw pointer kept before the move lets the test change the text the engine returns.
  FakeRecognizer* fake = engine.get();
  Ears ears(std::move(engine));
  const std::vector<float> samples(1600, 0.0f);
  // Leading and trailing spaces, tabs and newlines are removed, and text that is all white space
  // becomes empty.
  for (auto [raw, want] : {std::pair{" Hello there.\n", "Hello there."}, {"", ""}, {" \t", ""}}) {
    fake->text = raw;
    EXPECT_EQ(ears.transcribe(samples), want);
    EXPECT_EQ(fake->heard, samples.size());
  }
}

TEST(EarsTest, TranscribeCommandExitCodes) {
  ModelsEnv env;
  const fs::path models = env.dir / "models";
  const fs::path good = env.dir / "good.wav", bad = env.dir / "bad.wav";
  write_text(good, riff(kFmt + chunk("data", kSamples)));
  // bad.wav is stereo, so it fails with channels 2.
  write_text(bad, riff(chunk("fmt ", fmt_body(1, 2, 16000, 16)) + chunk("data", kSamples + le16(0))));
  const std::string usage = "usage: quarn-voice --transcribe FILE.wav (models: QUARN_VOICE_MODELS)\n";
  auto run = [](std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = ears::run_transcribe(args, out, err);
    return std::tuple{code, out.str(), err.str()};
  };
  // No models folder: where the models were looked for, and the usage line only when no file
  // was named.
  ScopedEnv fetch("QUARN_VOICE_MODELS_FETCH", "/opt/quarn/fetch-models");
  // A file is named, so only the not-found message appears, listing the default candidate under
  // the scratch HOME.
  EXPECT_EQ(run({good.string()}), std::tuple(2, std::string(),
                                             "voice models not found: looked in " +
                                                 (env.dir / ".local/share/quarn-voice/models").string() +
                                                 "; fetch them with /opt/quarn/fetch-models\n"));
  {
    // Without HOME there is no default candidate, and with no file named both the usage line and
    // the not-found message are written.
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(run({}),
              std::tuple(2, std::string(),
                         usage + "voice models not found: looked in nowhere (set QUARN_VOICE_MODELS); "
                                 "fetch them with /opt/quarn/fetch-models\n"));
  }
  // From here a models folder is found, since it holds the speech marker.
  write_text(models / "silero_vad.onnx", "x");
  ScopedEnv m("QUARN_VOICE_MODELS", models.c_str());
  EXPECT_EQ(run({}), std::tuple(2, std::string(), usage));
  // The bad file fails before any model load, with exit code 1.
  EXPECT_EQ(run({bad.string()}), std::tuple(1, std::string(), std::string("channels 2\n")));
  const std::string missing =
      "missing " + (models / ears::kRecognizerDir / "encoder.int8.onnx").string() + "\n";
  // Only the first argument is read; the recogniser files are absent, so the load names the
  // encoder and exits with 1.
  EXPECT_EQ(run({good.string(), "extra", "args"}), std::tuple(1, std::string(), missing));
}

}  // namespace
}  // namespace voice
