// Runs the built quarn-voice the way a user would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <cmath>
#include <map>

#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/process.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "voice/control/http_server.h"
#include "voice/testing/raw_http.h"
#include "voice/testing/stalling_server.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using common::test::wait_until;
using common::test::write_text;

// Printed before the missing-models message when `--transcribe` gets no file argument.
const std::string kUsage = "usage: quarn-voice --transcribe FILE.wav (models: QUARN_VOICE_MODELS)\n";

// Runs the built binary with HOME set to the temporary folder, so the default models folder
// resolves under it, and with a 60 s limit. `models`, when given, becomes QUARN_VOICE_MODELS;
// otherwise the variable is removed so the runner's own setting cannot leak in.
common::ProcessResult run_voice(const TempDir& home, std::vector<std::string> args,
                                std::optional<fs::path> models = std::nullopt) {
  common::ProcessCommand command(std::string(QUARN_BIN_DIR) + "/quarn-voice", std::move(args));
  // With LOCALAPPDATA and XDG_DATA_HOME gone, HOME is the only base for the default data folder,
  // which the expected messages spell as `home/.local/share/...`.
  command.set_env("HOME", home.path().string()).remove_env("LOCALAPPDATA").remove_env("XDG_DATA_HOME");
  if (models)
    command.set_env("QUARN_VOICE_MODELS", models->string());
  else
    command.remove_env("QUARN_VOICE_MODELS");
  return common::run_process(command, std::chrono::seconds(60));
}

// Walks the failures a new user meets in order: no argument, no models, unreadable input, bad WAV
// and a missing recogniser.
TEST(MainTest, TranscribeAsANewUserRunsIt) {
  TempDir home;
  const fs::path models = home / "models";
  const fs::path wav = home / "hello.wav";
  // A valid file: 0.1 s of silence, PCM 16-bit mono at 16 kHz.
  const std::string_view header(
      "RIFF\x24\x0d\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0"
      "data\x40\x06\0\0",
      44);
  // The 44-byte header followed by 1600 zero samples of two bytes each.
  write_text(wav, std::string(header) + std::string(1600 * 2, '\0'));

  // Without models the program says where they were looked for and how to fetch them.
  const std::string missing = "voice models not found: looked in " +
                              (home / ".local/share/quarn-voice/models").string() + "; fetch them with " +
                              QUARN_BIN_DIR + "/voice-models.sh\n";
  // No file argument: exit code 2, usage line, then the missing-models message.
  auto r = run_voice(home, {"--transcribe"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, kUsage + missing);
  r = run_voice(home, {"--transcribe", wav.string()});
  // The same code 2 with a file given, since the models check fails before the file is read.
  EXPECT_EQ(r.code, 2) << "no models folder anywhere";
  EXPECT_EQ(r.err, missing) << "the command was right: no usage line";

  // Only a regular file of a sane size is read.
  for (const char* device : {"/dev/zero", "/dev/null"}) {
    // A placeholder `silero_vad.onnx` is enough to get past the models check, so the file checks
    // below are reached.
    write_text(models / "silero_vad.onnx", "marker");
    // `/dev/zero` never ends and `/dev/null` is empty; both are refused as not regular files with
    // code 1.
    r = run_voice(home, {"--transcribe", device}, models);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("not a regular file: ") + device + "\n");
  }

  write_text(models / "silero_vad.onnx", "marker");
  r = run_voice(home, {"--transcribe", (home / "absent.wav").string()}, models);
  EXPECT_EQ(r.code, 1);
  // The message is the path followed by the system's error text.
  EXPECT_EQ(r.err, (home / "absent.wav").string() + ": No such file or directory\n");
  write_text(home / "text.wav", "just some text");
  r = run_voice(home, {"--transcribe", (home / "text.wav").string()}, models);
  EXPECT_EQ(r.code, 1);
  // Content without a RIFF header is refused before any model is loaded.
  EXPECT_EQ(r.err, "not RIFF\n");

  // A valid WAV gets past the file checks and fails only on the missing encoder, named by full
  // path; nothing is printed on stdout.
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
          test::make_standin("parakeet_standin.py", models / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8"))
    VOICE_SKIP_OUTSIDE_CI(*error);
  // Half a second of silence, a second of tone, half a second of silence.
  std::vector<int16_t> samples(32000, 0);
  // Samples 8000 to 23999 at 16 kHz span 0.5 s to 1.5 s: a 440 Hz sine with amplitude 16000.
  for (size_t i = 8000; i < 24000; ++i)
    samples[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 440 * i / 16000));
  write_text(home / "tone.wav", test::wav_bytes(samples));
  write_text(home / "silence.wav", test::wav_bytes(std::vector<int16_t>(16000, 0)));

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
  // Code 1 must come from the program itself, not from a crash signal.
  EXPECT_FALSE(r.signaled);
  // Searched for rather than compared whole, because other lines may surround the message on
  // stderr.
  EXPECT_NE(r.err.find("SherpaOnnxCreateOfflineRecognizer failed: the model files in " +
                       (models / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8").string() +
                       " are damaged or not this recogniser's\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

/// A loopback port that was free a moment ago.
uint16_t free_port() { return http::listen_on("127.0.0.1:0")->port; }

/// The environment of a new user: no data folders, no voice settings but the given ones.
common::ProcessCommand voice_command(const TempDir& home, std::vector<std::string> args,
                                     const std::map<std::string, std::string>& env) {
  // Same base as `run_voice`, but clears every QUARN_VOICE_ setting the tests use so the runner's
  // environment cannot change the mode or the ports.
  common::ProcessCommand command(std::string(QUARN_BIN_DIR) + "/quarn-voice", std::move(args));
  command.set_env("HOME", home.path().string()).remove_env("LOCALAPPDATA").remove_env("XDG_DATA_HOME");
  for (const char* name : {"QUARN_VOICE_MODELS", "QUARN_VOICE_KOKORO", "QUARN_VOICE_CTL",
                           "QUARN_VOICE_LISTEN", "QUARN_VOICE_START_ON", "QUARN_VOICE_MODELS_FETCH",
                           "QUARN_VOICE_MODELS_URL", "QUARN_VOICE_MODELS_MANIFEST", "QUARN_VOICE_ORIGINS"})
    command.remove_env(name);
  // Applied after the removals, so the given values win.
  for (const auto& [name, value] : env) command.set_env(name, value);
  return command;
}

/// quarn-voice running in the background, its output going to files.
class Running {
 public:
  // Standard output goes to `home/stdout` and standard error to `err_`, which `err` and `logged`
  // read while the process runs.
  Running(const TempDir& home, common::ProcessCommand command)
      : err_(home / "stderr"), child_(command, home / "stdout", err_) {}
  // Empty until the child has created the file.
  std::string err() const { return fs::exists(err_) ? common::read_file(err_) : ""; }
  /// Waits until standard error holds `line` (and a line feed).
  bool logged(const std::string& line) const {
    // The text must be followed by a line feed, so a longer line that merely begins with it does
    // not count; polled for up to 30 s.
    return wait_until([&] { return err().find(line + "\n") != std::string::npos; }, std::chrono::seconds(30));
  }
  // A zero-length wait returns a value only if the child has already exited.
  bool alive() { return !child_.wait_for(std::chrono::milliseconds(0)).has_value(); }
  /// Ends it with SIGKILL, as an out-of-memory killer or a crash would: nothing of it runs after.
  void kill() {
    // Then waits up to 20 s to reap it, so the checks that follow see the state after its death.
    child_.signal(SIGKILL);
    child_.wait_for(std::chrono::seconds(20));
  }

 private:
  // Declared before `child_`, so it is already set when the constructor passes it to `child_`,
  // since members are initialised in declaration order.
  fs::path err_;
  common::Child child_;
};

/// Polls a port with GET until the reply contains `text`; the last reply.
std::string poll_until(uint16_t port, const std::string& text) {
  // Holds the last reply, which is returned even if `wait_until` timed out; the caller's
  // comparison then shows what was actually answered.
  std::string reply;
  wait_until(
      [&] {
        // Each attempt is a new connection with a bare GET /state.
        reply = test::exchange(port, "GET /state HTTP/1.1\r\n\r\n");
        return reply.find(text) != std::string::npos;
      },
      std::chrono::seconds(30));
  return reply;
}

// The exact bytes expected from the speech port: JSON with its length, a wildcard CORS origin and
// `Connection: close`, so whole replies can be compared.
std::string tts_reply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The control port's replies always carry 200, the allowed methods and `no-store`, unlike
// `tts_reply`.
std::string ctl_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
         "Access-Control-Allow-Methods: GET, POST\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Each case checks the exit code and the message on stderr for a serving mode that cannot start.
TEST(MainTest, ServingModesThatCannotStartSayWhy) {
  TempDir home;
  const fs::path models = home / "models";
  write_text(models / "silero_vad.onnx", "marker");
  // Kept open for the whole test, so `taken` stays in use for every case.
  auto busy = http::listen_on("127.0.0.1:0");
  const std::string taken = "127.0.0.1:" + std::to_string(busy->port);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string err;
  } cases[] = {
      {{"--serve-tts"},
       {},
       2,
       "voice models not found (QUARN_VOICE_MODELS)\nlooked in " +
           (home / ".local/share/quarn-voice/models").string() + "; fetch them with " + QUARN_BIN_DIR +
           "/voice-models.sh\n"},
      {{"--serve-tts", taken},
       {{"QUARN_VOICE_MODELS", models.string()}},
       1,
       "bind " + taken + ": Address already in use\n"},
      {{"--serve-tts"},
       {{"QUARN_VOICE_MODELS", models.string()}, {"QUARN_VOICE_KOKORO", taken}},
       1,
       "bind " + taken + ": Address already in use\n"},
      {{"--serve-tts", ":" + taken.substr(10)},
       {{"QUARN_VOICE_MODELS", models.string()}},
       1,
       "bind :" + taken.substr(10) + ": invalid socket address\n"},
      {{},
       {{"QUARN_VOICE_KOKORO", ":" + taken.substr(10)},
        {"QUARN_VOICE_CTL", "127.0.0.1:" + std::to_string(free_port())}},
       1,
       "QUARN_VOICE_KOKORO=\":" + taken.substr(10) + "\" is not an address: no host: expected host:port\n"},
      // A port past 65535 is refused before anything is bound, in every mode (99999 would
      // otherwise be bound as 34463).
      {{},
       {{"QUARN_VOICE_CTL", "127.0.0.1:99999"},
        {"QUARN_VOICE_KOKORO", "127.0.0.1:" + std::to_string(free_port())}},
       1,
       "QUARN_VOICE_CTL=\"127.0.0.1:99999\" is not an address: the port must be a number from 0 to 65535\n"},
      {{},
       {{"QUARN_VOICE_LISTEN", "1"},
        {"QUARN_VOICE_KOKORO", "127.0.0.1:165537"},
        {"QUARN_VOICE_CTL", "127.0.0.1:" + std::to_string(free_port())}},
       1,
       "QUARN_VOICE_KOKORO=\"127.0.0.1:165537\" is not an address: the port must be a number from 0 to "
       "65535\n"},
      {{"--serve-tts"},
       {{"QUARN_VOICE_MODELS", models.string()}, {"QUARN_VOICE_KOKORO", "127.0.0.1:-1"}},
       1,
       "QUARN_VOICE_KOKORO=\"127.0.0.1:-1\" is not an address: the port must be a number from 0 to 65535\n"},
      {{"--serve-tts", "127.0.0.1:99999"},
       {{"QUARN_VOICE_MODELS", models.string()}},
       1,
       "bind 127.0.0.1:99999: invalid socket address\n"},
      {{"--serve-tts", "nonsense"},
       {{"QUARN_VOICE_MODELS", models.string()}},
       1,
       "bind nonsense: invalid socket address\n"},
      {{},
       {{"QUARN_VOICE_KOKORO", taken}, {"QUARN_VOICE_CTL", "127.0.0.1:" + std::to_string(free_port())}},
       1,
       "bind " + taken + ": Address already in use\n"},
      {{"--verbose"},
       {{"QUARN_VOICE_KOKORO", taken}, {"QUARN_VOICE_CTL", taken}, {"QUARN_VOICE_LISTEN", "0"}},
       1,
       "bind " + taken + ": Address already in use\n"},
  };
  for (const auto& c : cases) {
    // Each case runs a new process in the same home, with the case's arguments and settings only.
    const auto r = common::run_process(voice_command(home, c.args, c.env), std::chrono::seconds(30));
    EXPECT_EQ(r.code, c.code) << c.err;
    // A refused setting ends the program before anything starts, so nothing else is logged.
    if ((!c.args.empty() && c.args[0] == "--serve-tts") || c.err.starts_with("QUARN_VOICE_")) {
      EXPECT_EQ(r.err, c.err);
    } else {
      // The control port's thread may log beside it, before or after.
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

// Without the Kokoro model the service still binds, reports the missing file, answers GET /state,
// fails a render with 500 and keeps running.
TEST(MainTest, ServeTtsAnswersAndSurvivesAMissingVoice) {
  TempDir home;
  const fs::path models = home / "models";
  write_text(models / "silero_vad.onnx", "marker");
  const std::string address = "127.0.0.1:" + std::to_string(free_port());
  Running voice(home,
                voice_command(home, {"--serve-tts", address}, {{"QUARN_VOICE_MODELS", models.string()}}));
  ASSERT_TRUE(voice.logged("[quarn-voice] speaker: Kokoro API on http://" + address +
                           " (POST /speak /stop /render, GET /state)"))
      << voice.err();
  const std::string missing = "missing file: " + (models / "kokoro-multi-lang-v1_0" / "model.onnx").string();
  ASSERT_TRUE(voice.logged("[quarn-voice] speaker: " + missing)) << voice.err();
  const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(10)));
  EXPECT_EQ(
      test::exchange(port, "GET /state HTTP/1.1\r\nHost: " + address + "\r\n\r\n"),
      tts_reply("200 OK",
                R"({"engine":"quarn-voice","models":"ready","progress":"","speaking":false,"text":""})"));
  const std::string body = R"({"text":"Hello."})";
  // The body is exactly 17 bytes, matching its Content-Length.
  EXPECT_EQ(test::exchange(port, "POST /render HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + body, false),
            tts_reply("500 Internal Server Error", R"({"err":")" + missing + R"(","ok":false})"));
  // A failed render must not end the process.
  EXPECT_TRUE(voice.alive());
}

TEST(MainTest, ServeTtsRendersWithAStandInVoice) {
  TempDir home;
  const fs::path models = home / "models";
  write_text(models / "silero_vad.onnx", "marker");
  const fs::path k = models / "kokoro-multi-lang-v1_0";
  const auto data = test::espeak_data();
  if (!data) VOICE_SKIP_OUTSIDE_CI("espeak-ng is needed: run scripts/install-deps");
  if (auto error = test::make_standin("kokoro_standin.py", k)) VOICE_SKIP_OUTSIDE_CI(*error);
  // Links the installed espeak-ng data into the folder the voice is loaded from.
  fs::create_directory_symlink(*data, k / "espeak-ng-data");
  const uint16_t port = free_port();
  Running voice(home, voice_command(home, {"--serve-tts"},
                                    {{"QUARN_VOICE_MODELS", models.string()},
                                     {"QUARN_VOICE_KOKORO", "127.0.0.1:" + std::to_string(port)}}));
  // Waits until the voice is loaded, so the render is not answered before then.
  ASSERT_TRUE(voice.logged("[quarn-voice] speaker: kokoro en-us loaded")) << voice.err();
  const std::string body = R"({"text":"Hello there. Bye.","voice":"af_sky"})";
  const std::string got = test::exchange(
      port, "POST /render HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      false);
  const std::string head = "HTTP/1.1 200 OK\r\n";
  ASSERT_TRUE(got.starts_with(head)) << got;
  // The render folder is private to the user, under the user's local data folder.
  const fs::path folder = home / ".local" / "share" / "quarn" / "tts-render";
  const std::string prefix = R"({"ok":true,"path":")" + (folder / "render-").string();
  // Start of the body, after the blank line that ends the headers.
  const size_t at = got.find("\r\n\r\n") + 4;
  ASSERT_EQ(got.substr(at, prefix.size()), prefix) << got;
  // 19 is the length of `{"ok":true,"path":"`; the path runs from there to the next quote.
  const std::string path = got.substr(at + 19, got.find('"', at + 19) - at - 19);
  const std::string wav = common::read_file(path);
  // Two sentences of stand-in tone at 24 kHz, 240 samples a token, each followed by 4800 of silence.
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // Bytes 24 to 27 of a WAV header hold the sample rate.
  EXPECT_EQ(wav.substr(24, 4), std::string("\xc0\x5d\0\0", 4));
  // Everything after the 44-byte header is 16-bit samples, two bytes each.
  const size_t samples = (wav.size() - 44) / 2;
  // Removing both 4800-sample silences leaves whole tokens of 240 samples.
  EXPECT_EQ((samples - 2 * 4800) % 240, 0u);
  // The last 9600 bytes are the final 4800 silent samples.
  EXPECT_EQ(wav.substr(wav.size() - 9600), std::string(9600, '\0'));
  // 10 is the length of `"seconds":`; `stod` stops at the first character that is not part of the
  // number.
  const std::string seconds = std::string(got.substr(got.find("\"seconds\":") + 10));
  // Seconds are rounded to a tenth: 33600 samples give 33600 / 2400 = 14, so 1.4 s.
  EXPECT_NEAR(std::stod(seconds), std::round(samples / 2400.0) / 10.0, 1e-9) << got;
  EXPECT_TRUE(voice.alive());
}

/// A Kokoro folder whose files are all there but whose model is no model at all.
std::string damaged_kokoro_archive(const TempDir& scratch) {
  const fs::path k = scratch / "src" / "kokoro-multi-lang-v1_0";
  for (const char* name : {"model.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt", "lexicon-zh.txt"})
    write_text(k / name, "not what it should be");
  fs::create_directories(k / "espeak-ng-data");
  fs::create_directories(k / "dict");
  const fs::path out = scratch / "kokoro.tar.bz2";
  const auto r = common::run_process(common::ProcessCommand(
      "tar", {"-cjf", out.string(), "-C", (scratch / "src").string(), "kokoro-multi-lang-v1_0"}));
  EXPECT_EQ(r.code, 0) << r.err;
  return common::read_file(out);
}

TEST(MainTest, SpeakerOnlyFetchesTheVoiceOnFirstUse) {
  TempDir home;
  const std::string archive = damaged_kokoro_archive(home);
  // Only the archive path named in the manifest is served; anything else gets 404.
  common::test::FakeHttpServer files([&](const common::test::RecordedRequest& r) {
    if (r.target == "/tts-models/kokoro.tar.bz2")
      return common::test::FakeHttpServer::reply(200, "application/x-bzip2", archive);
    return common::test::FakeHttpServer::reply(404, "text/plain", "");
  });
  // The manifest line names the folder, the archive's SHA-256 in lower hex, `model.onnx` and the
  // archive's path under the models URL, so the download passes its checksum.
  write_text(home / "manifest", "kokoro-multi-lang-v1_0 " + common::lower_hex(common::sha256(archive)) +
                                    " model.onnx tts-models/kokoro.tar.bz2\n");
  const uint16_t tts = free_port(), ctl = free_port();
  const std::string tts_address = "127.0.0.1:" + std::to_string(tts),
                    ctl_address = "127.0.0.1:" + std::to_string(ctl);
  // `--verbose` is not a mode flag, so the default mode runs; QUARN_VOICE_LISTEN is unset, so it
  // is speaker-only.
  Running voice(home, voice_command(home, {"--verbose"},
                                    {{"QUARN_VOICE_MODELS", (home / "models").string()},
                                     {"QUARN_VOICE_KOKORO", tts_address},
                                     {"QUARN_VOICE_CTL", ctl_address},
                                     {"QUARN_VOICE_START_ON", "0"},
                                     {"QUARN_VOICE_ORIGINS", "https://app.quarn.example"},
                                     {"QUARN_VOICE_MODELS_URL", files.base_url()},
                                     {"QUARN_VOICE_MODELS_MANIFEST", (home / "manifest").string()}}));
  ASSERT_TRUE(voice.logged("[quarn-voice] speaker-only: Kokoro API on http://" + tts_address +
                           " (mic off, QUARN_VOICE_LISTEN=0)"))
      << voice.err();
  // A new user learns at once that the voice is missing, where it was looked for and what happens.
  EXPECT_TRUE(voice.logged(
      "[quarn-voice] voice models missing: no kokoro-multi-lang-v1_0 in " + (home / "models").string() +
      ", " + (home / ".local/share/quarn-voice/models").string() + "; they will be fetched with " +
      QUARN_BIN_DIR + "/voice-models.sh at the first speak or render request, or POST /on"))
      << voice.err();
  ASSERT_TRUE(
      voice.logged("[quarn-voice] control on http://" + ctl_address + " (GET /state, POST /on, POST /off)"));

  // Before any request the models are reported missing on both ports.
  EXPECT_EQ(
      test::exchange(tts, "GET /state HTTP/1.1\r\n\r\n"),
      tts_reply("200 OK",
                R"({"engine":"quarn-voice","models":"missing","progress":"","speaking":false,"text":""})"));
  EXPECT_EQ(test::exchange(ctl, "GET /state HTTP/1.1\r\n\r\n"),
            ctl_reply(R"({"live":"","models":"missing","on":false,"progress":""})"));
  // Another web page may not start the download.
  EXPECT_TRUE(
      test::exchange(tts,
                     "POST /speak HTTP/1.1\r\nOrigin: https://evil.example\r\nContent-Length: 15\r\n\r\n"
                     "{\"text\":\"Hey.\"}")
          .starts_with("HTTP/1.1 403 Forbidden\r\n"));
  // POST /on is refused when its Host is not a local name.
  EXPECT_TRUE(test::exchange(ctl, "POST /on HTTP/1.1\r\nHost: rebound.evil.example\r\n\r\n")
                  .starts_with("HTTP/1.1 403 Forbidden\r\n"));
  // Neither refused request started a download.
  EXPECT_TRUE(files.requests().empty());

  // The companion's web app may.
  EXPECT_EQ(
      test::exchange(tts,
                     "POST /speak HTTP/1.1\r\nOrigin: https://app.quarn.example\r\nContent-Length: 15\r\n\r\n"
                     "{\"text\":\"Hey.\"}"),
      tts_reply("503 Service Unavailable",
                R"({"models":"downloading","progress":"starting model download..."})"));
  // Polls the control port until the install finishes.
  EXPECT_EQ(
      poll_until(ctl, "\"ready\""),
      ctl_reply(R"({"live":"","models":"ready","on":false,"progress":"kokoro-multi-lang-v1_0 installed"})"));
  // The archive was unpacked into the models folder.
  EXPECT_TRUE(fs::exists(home / "models" / "kokoro-multi-lang-v1_0" / "model.onnx"));
  // The worker starts once the models are ready; a damaged model is reported and speech goes on.
  const std::string damaged = "SherpaOnnxCreateOfflineTts failed: the model files in " +
                              (home / "models" / "kokoro-multi-lang-v1_0").string() +
                              " are damaged or not a Kokoro voice";
  ASSERT_TRUE(voice.logged("[quarn-voice] speaker: " + damaged)) << voice.err();
  // Speech is still accepted and given an id even though the worker cannot load the voice.
  EXPECT_EQ(test::exchange(tts, "POST /speak HTTP/1.1\r\nContent-Length: 15\r\n\r\n{\"text\":\"Hey.\"}"),
            tts_reply("200 OK", R"({"id":"r1","ok":true})"));
  // The failure is logged under the job's id.
  ASSERT_TRUE(voice.logged("[quarn-voice] speaker r1: " + damaged)) << voice.err();
  // The worker logs a failed job before it finds the queue empty and stops speaking.
  EXPECT_EQ(
      poll_until(tts, R"("speaking":false)"),
      tts_reply("200 OK",
                R"({"engine":"quarn-voice","models":"ready","progress":"kokoro-multi-lang-v1_0 installed",)"
                R"("speaking":false,"text":""})"));
  EXPECT_TRUE(voice.alive());
}

// A download whose checksum does not match is reported, installs nothing, and a later request
// starts it again.
TEST(MainTest, SpeakerOnlyReportsAFailedDownloadAndTriesAgain) {
  TempDir home;
  // Serves the same wrong bytes for every path.
  common::test::FakeHttpServer files([&](const common::test::RecordedRequest&) {
    return common::test::FakeHttpServer::reply(200, "application/x-bzip2", "tampered bytes");
  });
  // The manifest expects the hash of other bytes, so every download fails its check.
  write_text(home / "manifest", "kokoro-multi-lang-v1_0 " +
                                    common::lower_hex(common::sha256("the real bytes")) +
                                    " model.onnx tts-models/kokoro.tar.bz2\n");
  const uint16_t tts = free_port(), ctl = free_port();
  Running voice(home, voice_command(home, {},
                                    {{"QUARN_VOICE_MODELS", (home / "models").string()},
                                     {"QUARN_VOICE_KOKORO", "127.0.0.1:" + std::to_string(tts)},
                                     {"QUARN_VOICE_CTL", "127.0.0.1:" + std::to_string(ctl)},
                                     {"QUARN_VOICE_MODELS_URL", files.base_url()},
                                     {"QUARN_VOICE_MODELS_MANIFEST", (home / "manifest").string()}}));
  ASSERT_TRUE(voice.logged("[quarn-voice] control on http://127.0.0.1:" + std::to_string(ctl) +
                           " (GET /state, POST /on, POST /off)"));
  ASSERT_TRUE(voice.logged("[quarn-voice] speaker-only: Kokoro API on http://127.0.0.1:" +
                           std::to_string(tts) + " (mic off, QUARN_VOICE_LISTEN=0)"));
  // A local Host is accepted; turning on starts the download and sets `on` to true.
  EXPECT_EQ(
      test::exchange(ctl, "POST /on HTTP/1.1\r\nHost: localhost\r\n\r\n"),
      ctl_reply(R"({"live":"","models":"downloading","on":true,"progress":"starting model download..."})"));
  ASSERT_TRUE(voice.logged("[quarn-voice] CONVERSATION on (panel)"));
  const std::string failed = "kokoro-multi-lang-v1_0: SHA-256 mismatch for " + files.base_url() +
                             "/tts-models/kokoro.tar.bz2: expected " +
                             common::lower_hex(common::sha256("the real bytes")) + ", got " +
                             common::lower_hex(common::sha256("tampered bytes")) + "; not installed";
  // The failure text appears in the control port's progress.
  EXPECT_EQ(poll_until(ctl, "\"failed\""),
            ctl_reply(R"({"live":"","models":"failed","on":true,"progress":")" + failed + R"("})"));
  EXPECT_TRUE(voice.logged("[quarn-voice] model download failed: " + failed)) << voice.err();
  EXPECT_EQ(test::exchange(tts, "GET /state HTTP/1.1\r\n\r\n"),
            tts_reply("200 OK", R"({"engine":"quarn-voice","models":"failed","progress":")" + failed +
                                    R"(","speaking":false,"text":""})"));
  // Nothing is left in the models folder after the mismatch.
  EXPECT_FALSE(fs::exists(home / "models" / "kokoro-multi-lang-v1_0"));
  // A render after the failure starts a new download.
  EXPECT_EQ(
      test::exchange(tts, "POST /render HTTP/1.1\r\nContent-Length: 15\r\n\r\n{\"text\":\"Hey.\"}", false),
      tts_reply("503 Service Unavailable",
                R"({"models":"downloading","ok":false,"progress":"starting model download..."})"));
  // Waits for the second attempt to fail too.
  poll_until(ctl, "\"failed\"");
  // One request for each attempt.
  EXPECT_EQ(files.requests().size(), 2u);
}

// In conversation mode the download starts without waiting for a request, and killing the program
// stops it.
TEST(MainTest, ConversationModeDownloadsAtOnceAndTheDownloadEndsWithTheProgram) {
  TempDir home;
  const fs::path models = home / "models";
  // Its `stalled` and `closed` counts let the test see a request being held and, later, its
  // connection closing.
  test::StallingServer server;
  write_text(home / "manifest",
             "silero_vad.onnx " + common::lower_hex(common::sha256("x")) + " - silero_vad.onnx\n");
  // QUARN_VOICE_LISTEN=1 selects conversation mode.
  Running voice(home, voice_command(home, {},
                                    {{"QUARN_VOICE_LISTEN", "1"},
                                     {"QUARN_VOICE_MODELS", models.string()},
                                     {"QUARN_VOICE_KOKORO", "127.0.0.1:" + std::to_string(free_port())},
                                     {"QUARN_VOICE_CTL", "127.0.0.1:" + std::to_string(free_port())},
                                     {"QUARN_VOICE_MODELS_URL", server.base_url()},
                                     {"QUARN_VOICE_MODELS_MANIFEST", (home / "manifest").string()}}));
  // QUARN_VOICE_START_ON is 1 by default: the download starts at once, and the log says so.
  ASSERT_TRUE(voice.logged("[quarn-voice] voice models missing \u2014 downloading them now")) << voice.err();
  ASSERT_TRUE(voice.logged("[quarn-voice] model download started: " + std::string(QUARN_BIN_DIR) +
                           "/voice-models.sh"))
      << voice.err();
  // The download must not wait for a POST /on.
  EXPECT_EQ(voice.err().find("waiting for POST /on"), std::string::npos) << voice.err();
  // Kills the program only once the download is being held.
  ASSERT_TRUE(wait_until([&] { return server.stalled() == 1; }));

  // SIGKILL gives the program no chance to clean up itself.
  voice.kill();
  // The download program got the parent-death signal: it stopped its downloader, removed its
  // scratch folder and let go of the lock.
  EXPECT_TRUE(wait_until([&] { return server.closed() == 1; })) << "the downloader is still running";
  // Every `.download.` scratch folder in the models folder must be gone.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& entry : fs::directory_iterator(models))
      if (entry.path().filename().string().starts_with(".download.")) return false;
    return true;
  }));
  // The lock file sits beside the models folder, named `models.lock`.
  common::UniqueFd lock(::open((models.string() + ".lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock);
  // A non-blocking exclusive lock succeeds only once no other process holds it; `wait_until`
  // retries until then.
  EXPECT_TRUE(wait_until([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0; }));
}

}  // namespace
}  // namespace voice
