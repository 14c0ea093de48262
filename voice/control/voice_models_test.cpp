// The model-download program beside quarn-voice, run against files served on loopback.

#include <gtest/gtest.h>

#include <map>

#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/process.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/temp_dir.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::FakeHttpServer;
using common::test::RecordedRequest;
using common::test::TempDir;
using common::test::write_text;

const std::string kScript = std::string(QUARN_BIN_DIR) + "/voice-models.sh";

std::string sha256_hex(const std::string& bytes) { return common::lower_hex(common::sha256(bytes)); }

/// A tar.bz2 holding `folder` (with the given files) at its top, as the model releases are packed.
std::string archive(const TempDir& scratch, const std::string& folder,
                    const std::map<std::string, std::string>& files) {
  static int made = 0;
  const fs::path src = scratch / ("src-" + std::to_string(++made));
  for (const auto& [name, text] : files) write_text(src / folder / name, text);
  const fs::path out = src / "packed.tar.bz2";
  const auto r =
      common::run_process(common::ProcessCommand("tar", {"-cjf", out.string(), "-C", src.string(), folder}));
  EXPECT_EQ(r.code, 0) << r.err;
  return common::read_file(out);
}

/// Serves fixed files by path and records what was asked.
struct FileServer {
  std::map<std::string, std::string> files;
  FakeHttpServer server{[this](const RecordedRequest& r) {
    if (auto it = files.find(r.target); it != files.end())
      return FakeHttpServer::reply(200, "application/octet-stream", it->second);
    return FakeHttpServer::reply(404, "text/plain", "not found");
  }};
};

struct ScriptRun {
  int code;
  std::vector<std::string> lines;
};

ScriptRun run_script(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env) {
  common::ProcessCommand command(kScript, args);
  for (const char* name : {"QUARN_VOICE_MODELS", "QUARN_VOICE_MODELS_URL", "QUARN_VOICE_MODELS_MANIFEST",
                           "LOCALAPPDATA", "XDG_DATA_HOME"})
    command.remove_env(name);
  for (const auto& [name, value] : env) command.env[name] = value;
  const auto r = common::run_process(command, std::chrono::seconds(60));
  ScriptRun run{r.code, {}};
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    run.lines.push_back(r.out.substr(start, nl - start));
  EXPECT_EQ(start, r.out.size()) << "every progress line ends with a line feed";
  return run;
}

/// Entries of `dir` whose names begin with a dot: leftovers of a download.
std::vector<std::string> hidden(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  return out;
}

TEST(VoiceModelsTest, FetchesVerifiesAndInstallsFromTheBaseAddress) {
  TempDir scratch;
  const std::string kokoro =
      archive(scratch, "kokoro-multi-lang-v1_0",
              {{"model.onnx", "model"}, {"voices.bin", "voices"}, {"espeak-ng-data/phontab", "x"}});
  const std::string no_marker = archive(scratch, "kokoro-multi-lang-v1_0", {{"voices.bin", "voices"}});
  const std::string silero = "silero model bytes";
  FileServer files;
  files.files = {{"/m/tts-models/kokoro.tar.bz2", kokoro},
                 {"/m/asr-models/silero_vad.onnx", silero},
                 {"/m/broken/kokoro.tar.bz2", no_marker}};
  const fs::path manifest = scratch / "manifest", bad_manifest = scratch / "bad",
                 no_marker_manifest = scratch / "nm";
  write_text(manifest, "kokoro-multi-lang-v1_0 " + sha256_hex(kokoro) +
                           " model.onnx tts-models/kokoro.tar.bz2\n" + "silero_vad.onnx " +
                           sha256_hex(silero) + " - asr-models/silero_vad.onnx\n");
  write_text(bad_manifest, "kokoro-multi-lang-v1_0 " + sha256_hex("other bytes") +
                               " model.onnx tts-models/kokoro.tar.bz2\n" + "silero_vad.onnx " +
                               sha256_hex(silero) + " - asr-models/missing.onnx\n");
  write_text(no_marker_manifest,
             "kokoro-multi-lang-v1_0 " + sha256_hex(no_marker) + " model.onnx broken/kokoro.tar.bz2\n");
  const std::string base = files.server.base_url() + "/m";
  const std::vector<std::string> only = {"--only", "kokoro-multi-lang-v1_0"};

  struct Case {
    std::string name;
    std::vector<std::string> args;
    fs::path manifest;
    int code;
    std::vector<std::string> lines;
    bool kokoro, silero;
  } cases[] = {
      {"kokoro only",
       only,
       manifest,
       0,
       {"downloading kokoro-multi-lang-v1_0 (1 of 1)...", "checking kokoro-multi-lang-v1_0...",
        "unpacking kokoro-multi-lang-v1_0...", "kokoro-multi-lang-v1_0 installed"},
       true,
       false},
      {"every model, the marker last",
       {},
       manifest,
       0,
       {"downloading kokoro-multi-lang-v1_0 (1 of 2)...", "checking kokoro-multi-lang-v1_0...",
        "unpacking kokoro-multi-lang-v1_0...", "kokoro-multi-lang-v1_0 installed",
        "downloading silero_vad.onnx (2 of 2)...", "checking silero_vad.onnx...",
        "silero_vad.onnx installed"},
       true,
       true},
      {"wrong hash",
       only,
       bad_manifest,
       1,
       {"downloading kokoro-multi-lang-v1_0 (1 of 1)...", "checking kokoro-multi-lang-v1_0...",
        "kokoro-multi-lang-v1_0: SHA-256 mismatch; not installed"},
       false,
       false},
      {"not on the server",
       {"--only", "silero_vad.onnx"},
       bad_manifest,
       1,
       {"downloading silero_vad.onnx (1 of 1)...", "download of silero_vad.onnx failed"},
       false,
       false},
      {"archive without the marker",
       only,
       no_marker_manifest,
       1,
       {"downloading kokoro-multi-lang-v1_0 (1 of 1)...", "checking kokoro-multi-lang-v1_0...",
        "unpacking kokoro-multi-lang-v1_0...", "kokoro-multi-lang-v1_0: the download lacks model.onnx"},
       false,
       false},
      {"unknown model", {"--only", "parakeet"}, manifest, 1, {"unknown model: parakeet"}, false, false},
      {"unknown argument", {"--all"}, manifest, 1, {"unknown argument: --all"}, false, false},
  };
  for (const auto& c : cases) {
    TempDir dest;
    const fs::path models = dest / "models";
    const ScriptRun run = run_script(c.args, {{"QUARN_VOICE_MODELS", models.string()},
                                              {"QUARN_VOICE_MODELS_URL", base},
                                              {"QUARN_VOICE_MODELS_MANIFEST", c.manifest.string()}});
    EXPECT_EQ(run.code, c.code) << c.name;
    EXPECT_EQ(run.lines, c.lines) << c.name;
    EXPECT_EQ(fs::exists(models / "kokoro-multi-lang-v1_0/model.onnx"), c.kokoro) << c.name;
    EXPECT_EQ(fs::exists(models / "silero_vad.onnx"), c.silero) << c.name;
    EXPECT_EQ(hidden(models), std::vector<std::string>{}) << c.name;
    if (c.kokoro) {
      EXPECT_EQ(common::read_file(models / "kokoro-multi-lang-v1_0/espeak-ng-data/phontab"), "x");
    }
    if (c.silero) {
      EXPECT_EQ(common::read_file(models / "silero_vad.onnx"), silero);
    }
  }
  EXPECT_EQ(files.server.requests()[2].target, "/m/asr-models/silero_vad.onnx")
      << "the models-folder marker came last";
}

TEST(VoiceModelsTest, ReplacesADamagedModelAndFindsTheDefaultFolder) {
  TempDir scratch;
  const std::string kokoro = archive(scratch, "kokoro-multi-lang-v1_0", {{"model.onnx", "model"}});
  FileServer files;
  files.files = {{"/kokoro.tar.bz2", kokoro}};
  write_text(scratch / "manifest",
             "kokoro-multi-lang-v1_0 " + sha256_hex(kokoro) + " model.onnx kokoro.tar.bz2\n");
  const fs::path models = scratch / "local" / "quarn-voice" / "models";
  write_text(models / "kokoro-multi-lang-v1_0" / "half-written.bin", "junk");
  const ScriptRun run = run_script({"--only", "kokoro-multi-lang-v1_0"},
                                   {{"LOCALAPPDATA", (scratch / "local").string()},
                                    {"QUARN_VOICE_MODELS_URL", files.server.base_url()},
                                    {"QUARN_VOICE_MODELS_MANIFEST", (scratch / "manifest").string()}});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(common::read_file(models / "kokoro-multi-lang-v1_0/model.onnx"), "model");
  EXPECT_FALSE(fs::exists(models / "kokoro-multi-lang-v1_0" / "half-written.bin"));
  EXPECT_EQ(hidden(models), std::vector<std::string>{});
}

TEST(VoiceModelsTest, TheBuiltInListRefusesModelsWithoutAPinnedHash) {
  TempDir scratch;
  FileServer files;
  const ScriptRun run =
      run_script({"--only", "kokoro-multi-lang-v1_0"}, {{"QUARN_VOICE_MODELS", (scratch / "models").string()},
                                                        {"QUARN_VOICE_MODELS_URL", files.server.base_url()}});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.lines, std::vector<std::string>{"kokoro-multi-lang-v1_0: no pinned SHA-256; not downloaded"});
  EXPECT_TRUE(files.server.requests().empty());
}

}  // namespace
}  // namespace voice
