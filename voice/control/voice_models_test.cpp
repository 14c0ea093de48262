// The model-download program beside quarn-voice, run against files served on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/process.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/loopback_port.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"
#include "voice/testing/stalling_server.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::FakeHttpServer;
using common::test::RecordedRequest;
using common::test::TempDir;
using common::test::wait_until;
using common::test::write_text;

// Path of the download script under test; every run below starts this file directly as its
// program.
const std::string kScript = std::string(QUARN_BIN_DIR) + "/voice-models.sh";

// Lower-case hex SHA-256, the form the manifests use and the script prints in its mismatch lines,
// so expected messages can be built from it.
std::string sha256_hex(const std::string& bytes) { return common::lower_hex(common::sha256(bytes)); }

/// A tar.bz2 holding `folder` (with the given files) at its top, as the model releases are packed.
std::string archive(const TempDir& scratch, const std::string& folder,
                    const std::map<std::string, std::string>& files) {
  // Numbers the source folders, so each call packs from its own src-N under scratch and files of
  // an earlier archive never get into a later one.
  static int made = 0;
  const fs::path src = scratch / ("src-" + std::to_string(++made));
  // Files go under src-N/<folder>/ so tar, run from src-N, stores paths that begin with the folder
  // name, e.g. "kokoro-multi-lang-v1_0/model.onnx".
  for (const auto& [name, text] : files) write_text(src / folder / name, text);
  // The archive lands in src-N, beside the folder rather than inside it, so it is not packed into
  // itself.
  const fs::path out = src / "packed.tar.bz2";
  const auto r =
      common::run_process(common::ProcessCommand("tar", {"-cjf", out.string(), "-C", src.string(), folder}));
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void.
  EXPECT_EQ(r.code, 0) << r.err;
  return common::read_file(out);
}

/// Serves fixed files by path and records what was asked.
class FileServer {
 public:
  /// What is served from now on; the server's thread reads it under the lock.
  void serve(std::map<std::string, std::string> files) {
    // Replaces the whole table, so a path served earlier answers 404 afterwards.
    std::lock_guard lock(mutex_);
    files_ = std::move(files);
  }
  // Adds or overwrites one path and keeps the rest; a test uses it to make a missing file appear
  // between runs.
  void put(const std::string& path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(bytes);
  }

 private:
  // Guards files_ between the test thread and the server's request thread.
  std::mutex mutex_;
  std::map<std::string, std::string> files_;

 public:
  // Declared after mutex_ and files_ so both exist before the handler can run; members are
  // destroyed in reverse order, so the server goes first.
  FakeHttpServer server{[this](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    // Looked up by the exact request target, e.g. "/m/tts-models/kokoro.tar.bz2".
    if (auto it = files_.find(r.target); it != files_.end())
      return FakeHttpServer::reply(200, "application/octet-stream", it->second);
    // An unknown path gets 404, which the cases below expect the script to report as curl's error
    // 22.
    return FakeHttpServer::reply(404, "text/plain", "not found");
  }};
};

// Exit code and standard output, split into lines, of one script run.
struct ScriptRun {
  int code;
  std::vector<std::string> lines;
};

common::ProcessCommand script_command(const std::vector<std::string>& args,
                                      const std::map<std::string, std::optional<std::string>>& env) {
  common::ProcessCommand command(kScript, args);
  // Removes the variables that steer the script from the inherited environment, so settings of the
  // test process cannot change which folder, address or manifest a run uses.
  for (const char* name : {"QUARN_VOICE_MODELS", "QUARN_VOICE_MODELS_URL", "QUARN_VOICE_MODELS_MANIFEST",
                           "LOCALAPPDATA", "XDG_DATA_HOME"})
    command.remove_env(name);
  // Set after the removals, so a case can put any of those five names back.
  for (const auto& [name, value] : env) command.env[name] = value;
  return command;
}

ScriptRun run_script(const common::ProcessCommand& command) {
  // The 60-second limit keeps a hung script from holding up the suite.
  const auto r = common::run_process(command, std::chrono::seconds(60));
  ScriptRun run{r.code, {}};
  size_t start = 0;
  // Each line is taken without its line feed; text after the last line feed stays out of lines.
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    run.lines.push_back(r.out.substr(start, nl - start));
  // start reaches the output size only when the output is empty or ends in a line feed; e.g.
  // "a\nb" leaves start at 2 of 3.
  EXPECT_EQ(start, r.out.size()) << "every progress line ends with a line feed";
  return run;
}

ScriptRun run_script(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env) {
  return run_script(script_command(args, env));
}

/// Entries of `dir` whose names begin with a dot: leftovers of a download.
std::vector<std::string> hidden(const fs::path& dir) {
  // A missing folder counts as having no leftovers, so runs that failed before creating it still
  // pass.
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  // Only names directly inside dir are listed; e.g. ".download.Ab3xYz" is reported,
  // "silero_vad.onnx" is not.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  return out;
}

/// The lines a run in the background has printed so far.
std::vector<std::string> lines_in(const fs::path& file) {
  std::vector<std::string> lines;
  // Read as the file stands while the run goes on; a last line still lacking its line feed is left
  // out, so a half-printed line never matches.
  if (!fs::exists(file)) return lines;
  const std::string text = common::read_file(file);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

/// Whether a download has begun writing into a scratch folder of `models`.
bool downloading_into(const fs::path& models) {
  for (const std::string& name : hidden(models)) {
    std::error_code ec;
    // A scratch folder counts only once its "download" file holds a byte, so the transfer has
    // begun. On error file_size returns uintmax_t(-1), which is above zero, hence the separate !ec
    // test.
    if (name.starts_with(".download.") && fs::file_size(models / name / "download", ec) > 0 && !ec)
      return true;
  }
  return false;
}

/// Whether nothing holds the lock beside a models folder any more.
bool lock_free(const fs::path& models) {
  // The lock is the file "<models>.lock" beside the folder; a non-blocking exclusive flock
  // succeeds only when no other process holds it, and the probe's own lock goes when fd closes. A
  // lock file that does not exist counts as not free.
  common::UniqueFd fd(::open((models.string() + ".lock").c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// Seven cases share one FileServer and three manifests, each with a fresh models folder; the
// server's request log runs on across cases, which the last check relies on.
TEST(VoiceModelsTest, FetchesVerifiesAndInstallsFromTheBaseAddress) {
  TempDir scratch;
  const std::string kokoro =
      archive(scratch, "kokoro-multi-lang-v1_0",
              {{"model.onnx", "model"}, {"voices.bin", "voices"}, {"espeak-ng-data/phontab", "x"}});
  const std::string no_marker = archive(scratch, "kokoro-multi-lang-v1_0", {{"voices.bin", "voices"}});
  const std::string silero = "silero model bytes";
  FileServer files;
  files.serve({{"/m/tts-models/kokoro.tar.bz2", kokoro},
               {"/m/asr-models/silero_vad.onnx", silero},
               {"/m/broken/kokoro.tar.bz2", no_marker}});
  const fs::path manifest = scratch / "manifest", bad_manifest = scratch / "bad",
                 no_marker_manifest = scratch / "nm";
  // Each manifest line gives the name, the accepted digest, the file an unpacked archive must hold
  // ("-" for a single file) and the path under the base address.
  write_text(manifest, "kokoro-multi-lang-v1_0 " + sha256_hex(kokoro) +
                           " model.onnx tts-models/kokoro.tar.bz2\n" + "silero_vad.onnx " +
                           sha256_hex(silero) + " - asr-models/silero_vad.onnx\n");
  // Gives the archive a digest of other bytes and points the single file at a path the server
  // lacks, so one manifest yields both failures.
  write_text(bad_manifest, "kokoro-multi-lang-v1_0 " + sha256_hex("other bytes") +
                               " model.onnx tts-models/kokoro.tar.bz2\n" + "silero_vad.onnx " +
                               sha256_hex(silero) + " - asr-models/missing.onnx\n");
  // This digest is right, so the failure comes only after checking and unpacking.
  write_text(no_marker_manifest,
             "kokoro-multi-lang-v1_0 " + sha256_hex(no_marker) + " model.onnx broken/kokoro.tar.bz2\n");
  // Every path sits under "/m": the base address may carry a path of its own, and the mismatch
  // message shows base and path joined by "/".
  const std::string base = files.server.base_url() + "/m";
  const std::vector<std::string> only = {"--only", "kokoro-multi-lang-v1_0"};

  // code is the exit status, lines the whole standard output, and kokoro and silero whether each
  // model is present afterwards. Every failing case exits 1 and leaves nothing installed; with no
  // --only, entries are fetched in manifest order, counted "n of 2".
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
        "kokoro-multi-lang-v1_0: SHA-256 mismatch for " + base + "/tts-models/kokoro.tar.bz2: expected " +
            sha256_hex("other bytes") + ", got " + sha256_hex(kokoro) + "; not installed"},
       false,
       false},
      {"not on the server",
       {"--only", "silero_vad.onnx"},
       bad_manifest,
       1,
       {"downloading silero_vad.onnx (1 of 1)...",
        "download of silero_vad.onnx failed: curl: (22) The requested URL returned error: 404"},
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
    // A fresh folder per case, so nothing from an earlier case is seen as already installed.
    TempDir dest;
    const fs::path models = dest / "models";
    const ScriptRun run = run_script(c.args, {{"QUARN_VOICE_MODELS", models.string()},
                                              {"QUARN_VOICE_MODELS_URL", base},
                                              {"QUARN_VOICE_MODELS_MANIFEST", c.manifest.string()}});
    EXPECT_EQ(run.code, c.code) << c.name;
    EXPECT_EQ(run.lines, c.lines) << c.name;
    EXPECT_EQ(fs::exists(models / "kokoro-multi-lang-v1_0/model.onnx"), c.kokoro) << c.name;
    EXPECT_EQ(fs::exists(models / "silero_vad.onnx"), c.silero) << c.name;
    // Passing or failing, no case may leave a dot-named scratch entry behind.
    EXPECT_EQ(hidden(models), std::vector<std::string>{}) << c.name;
    if (c.kokoro) {
      EXPECT_EQ(common::read_file(models / "kokoro-multi-lang-v1_0/espeak-ng-data/phontab"), "x");
    }
    if (c.silero) {
      EXPECT_EQ(common::read_file(models / "silero_vad.onnx"), silero);
    }
  }
  // Index 2 counts the first case's single request and the second case's archive request, so it is
  // the second case's second fetch; later cases only add entries after it.
  EXPECT_EQ(files.server.requests()[2].target, "/m/asr-models/silero_vad.onnx")
      << "the models-folder marker came last";
}

TEST(VoiceModelsTest, ReplacesADamagedModelAndFindsTheDefaultFolder) {
  TempDir scratch;
  // The archive holds only the marker file; a stray file is planted in the install folder before
  // the run.
  const std::string kokoro = archive(scratch, "kokoro-multi-lang-v1_0", {{"model.onnx", "model"}});
  FileServer files;
  files.serve({{"/kokoro.tar.bz2", kokoro}});
  write_text(scratch / "manifest",
             "kokoro-multi-lang-v1_0 " + sha256_hex(kokoro) + " model.onnx kokoro.tar.bz2\n");
  // QUARN_VOICE_MODELS is left unset, so the script is expected to choose
  // <LOCALAPPDATA>/quarn-voice/models, the same path default_model_dirs_from gives.
  const fs::path models = scratch / "local" / "quarn-voice" / "models";
  // Without model.onnx the folder does not count as installed, so the run fetches the archive
  // again.
  write_text(models / "kokoro-multi-lang-v1_0" / "half-written.bin", "junk");
  const ScriptRun run = run_script({"--only", "kokoro-multi-lang-v1_0"},
                                   {{"LOCALAPPDATA", (scratch / "local").string()},
                                    {"QUARN_VOICE_MODELS_URL", files.server.base_url()},
                                    {"QUARN_VOICE_MODELS_MANIFEST", (scratch / "manifest").string()}});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(common::read_file(models / "kokoro-multi-lang-v1_0/model.onnx"), "model");
  // The stray file is gone: the new folder replaced the old one rather than being unpacked over
  // it.
  EXPECT_FALSE(fs::exists(models / "kokoro-multi-lang-v1_0" / "half-written.bin"));
  EXPECT_EQ(hidden(models), std::vector<std::string>{});
}

TEST(VoiceModelsTest, TheBuiltInListPinsThePublishedDigests) {
  // Every pinned model of the built-in list, served as wrong bytes: the mismatch line names the
  // digests the list accepts (published sizes and digests of the release assets).
  struct Case {
    // name is the --only argument, path where the built-in list looks under the base address,
    // expected the digest text the mismatch line must show.
    std::string name, path, expected;
  } cases[] = {
      {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8",
       "/asr-models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2",
       "5793d0fd397c5778d2cf2126994d58e9d56b1be7c04d13c7a15bb1b4eafb16bf"},
      {"kokoro-multi-lang-v1_0", "/tts-models/kokoro-multi-lang-v1_0.tar.bz2",
       "c5f7e2d2caf082bc1d20fb70334a61d99d20b484500aad32e7cf84c128ea3298 or "
       "c133d26353d776da730870dac7da07dbfc9a5e3bc80cc5e8e83ab6e823be7046"},
      {"silero_vad.onnx", "/asr-models/silero_vad.onnx",
       "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6"},
  };
  TempDir scratch;
  FileServer files;
  // Every path serves the same wrong bytes, so each run gets as far as the digest check and fails
  // there.
  for (const auto& c : cases) files.put(c.path, "wrong bytes");
  // No QUARN_VOICE_MODELS_MANIFEST is given, so the built-in list is used; all runs share one
  // models folder, which stays empty as every check fails.
  for (const auto& c : cases) {
    const ScriptRun run =
        run_script({"--only", c.name}, {{"QUARN_VOICE_MODELS", (scratch / "models").string()},
                                        {"QUARN_VOICE_MODELS_URL", files.server.base_url()}});
    EXPECT_EQ(run.code, 1) << c.name;
    ASSERT_FALSE(run.lines.empty()) << c.name;
    // Where two digests are accepted, the message joins them with " or ".
    EXPECT_EQ(run.lines.back(), c.name + ": SHA-256 mismatch for " + files.server.base_url() + c.path +
                                    ": expected " + c.expected + ", got " + sha256_hex("wrong bytes") +
                                    "; not installed");
  }
}

TEST(VoiceModelsTest, AnyOfSeveralDigestsIsAccepted) {
  TempDir scratch;
  const std::string model = "silero model bytes";
  FileServer files;
  files.serve({{"/silero_vad.onnx", model}});
  // A digest the served bytes never match.
  const std::string other = sha256_hex("an earlier release");
  // Digests are separated by commas: the right one in either of two places installs the file,
  // while an empty entry, a doubled comma or "*" fails the line even beside the right digest.
  struct Case {
    std::string digests;
    int code;
  } cases[] = {
      {other + "," + sha256_hex(model), 0},
      {sha256_hex(model) + "," + other, 0},
      {other + "," + other, 1},
      {other + ",", 1},
      {"," + sha256_hex(model), 1},
      {sha256_hex(model) + ",,", 1},
      {"*", 1},
  };
  for (const auto& c : cases) {
    TempDir dest;
    // The manifest is rewritten per case and dest is new, so each case downloads afresh.
    write_text(scratch / "manifest", "silero_vad.onnx " + c.digests + " - silero_vad.onnx\n");
    const ScriptRun run = run_script({}, {{"QUARN_VOICE_MODELS", (dest / "models").string()},
                                          {"QUARN_VOICE_MODELS_URL", files.server.base_url()},
                                          {"QUARN_VOICE_MODELS_MANIFEST", (scratch / "manifest").string()}});
    EXPECT_EQ(run.code, c.code) << c.digests;
    // The file exists exactly when the run succeeded.
    EXPECT_EQ(fs::exists(dest / "models" / "silero_vad.onnx"), c.code == 0) << c.digests;
  }
}

TEST(VoiceModelsTest, TheTurnModelWithoutADigestIsCheckedAndOptional) {
  TempDir scratch;
  if (auto error = test::make_standin("smart_turn_standin.py", scratch / "good", {"--pad-bytes", "2000000"}))
    VOICE_SKIP_OUTSIDE_CI(*error);
  ASSERT_EQ(test::make_standin("smart_turn_standin.py", scratch / "small"), std::nullopt);
  const std::string good = common::read_file(scratch / "good/smart-turn/smart-turn-v3.2-ir9.onnx");
  const std::string small = common::read_file(scratch / "small/smart-turn/smart-turn-v3.2-ir9.onnx");
  const std::string silero = "silero model bytes";
  FileServer files;
  files.serve({{"/turn/good.onnx", good},
               {"/turn/small.onnx", small},
               {"/turn/damaged.onnx", std::string(2000000, 'x')},
               {"/silero_vad.onnx", silero}});
  // The turn model's name is a relative path, so it installs into a subfolder of the models
  // folder.
  const std::string turn = "smart-turn/smart-turn-v3.2-ir9.onnx";
  // Each case gives the turn line a full address of its own instead of a path under the base;
  // installed says whether the file must exist afterwards.
  struct Case {
    std::string name, address;
    std::vector<std::string> lines;
    bool installed;
  } cases[] = {
      {"a runnable model",
       files.server.base_url() + "/turn/good.onnx",
       {"downloading " + turn + " (1 of 2)...", "checking " + turn + "...",
        turn + " SHA-256 " + sha256_hex(good) + " (no published digest to compare)", turn + " installed"},
       true},
      {"too small",
       files.server.base_url() + "/turn/small.onnx",
       {"downloading " + turn + " (1 of 2)...", "checking " + turn + "...",
        turn + ": not installed: " + std::to_string(small.size()) +
            " bytes is not a plausible size; turn ends are timed by silence alone"},
       false},
      {"not a model",
       files.server.base_url() + "/turn/damaged.onnx",
       {"downloading " + turn + " (1 of 2)...", "checking " + turn + "...",
        turn + ": not installed: ONNX Runtime cannot run it; turn ends are timed by silence alone"},
       false},
      {"not on the server",
       files.server.base_url() + "/turn/missing.onnx",
       {"downloading " + turn + " (1 of 2)...",
        turn + ": download failed: curl: (22) The requested URL returned error: 404; turn ends are timed by "
               "silence alone"},
       false},
      {"plain http from elsewhere",
       "http://example.com/smart-turn.onnx",
       {"downloading " + turn + " (1 of 2)...",
        turn + ": not downloaded: only an https address is accepted; turn ends are timed by silence alone"},
       false},
  };
  for (const auto& c : cases) {
    TempDir dest;
    // "unverified" stands where the digests go; the expected lines show the file's own digest is
    // printed, then its size and runnability are checked. The single file follows as the second
    // entry.
    write_text(scratch / "manifest", turn + " unverified - " + c.address + "\nsilero_vad.onnx " +
                                         sha256_hex(silero) + " - silero_vad.onnx\n");
    const ScriptRun run = run_script({}, {{"QUARN_VOICE_MODELS", (dest / "models").string()},
                                          {"QUARN_VOICE_MODELS_URL", files.server.base_url()},
                                          {"QUARN_VOICE_MODELS_MANIFEST", (scratch / "manifest").string()}});
    // A turn model that fails is reported and skipped; the run still installs the second entry and
    // exits 0.
    EXPECT_EQ(run.code, 0) << c.name << ": the turn model is optional";
    // The second entry's three lines follow in every case, whatever happened to the turn model.
    std::vector<std::string> expected = c.lines;
    for (const char* line : {"downloading silero_vad.onnx (2 of 2)...", "checking silero_vad.onnx...",
                             "silero_vad.onnx installed"})
      expected.push_back(line);
    EXPECT_EQ(run.lines, expected) << c.name;
    EXPECT_EQ(fs::exists(dest / "models" / turn), c.installed) << c.name;
    if (c.installed) {
      EXPECT_EQ(common::read_file(dest / "models" / turn), good);
    }
    EXPECT_TRUE(fs::exists(dest / "models" / "silero_vad.onnx")) << c.name;
    EXPECT_EQ(hidden(dest / "models"), std::vector<std::string>{}) << c.name;
    // Asked for alone, a turn model that is not installed fails the run.
    if (!c.installed) {
      TempDir alone;
      // Without QUARN_VOICE_MODELS_URL the turn line still carries its full address; with --only,
      // nothing else is fetched.
      const ScriptRun only =
          run_script({"--only", turn}, {{"QUARN_VOICE_MODELS", (alone / "models").string()},
                                        {"QUARN_VOICE_MODELS_MANIFEST", (scratch / "manifest").string()}});
      EXPECT_EQ(only.code, 1) << c.name;
    }
  }
}

TEST(VoiceModelsTest, AStopSignalEndsTheRunAndItsDownloadAtOnce) {
  // Each stop signal gets its own folder and stalling server.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir dest;
    const fs::path models = dest / "models";
    test::StallingServer server;
    // The digest is never checked: the transfer never finishes.
    write_text(dest / "manifest", "silero_vad.onnx " + sha256_hex("x") + " - silero_vad.onnx\n");
    // Runs the script in the background, its standard output and error going to files.
    common::Child run(script_command({}, {{"QUARN_VOICE_MODELS", models.string()},
                                          {"QUARN_VOICE_MODELS_URL", server.base_url()},
                                          {"QUARN_VOICE_MODELS_MANIFEST", (dest / "manifest").string()}}),
                      dest / "out", dest / "err");
    // Signals only once one request is held open and a scratch download file has bytes, so the
    // stop lands mid-transfer.
    ASSERT_TRUE(wait_until([&] { return server.stalled() == 1 && downloading_into(models); })) << sig;
    run.signal(sig);
    // The transfer never ends by itself: a run that waited for it would not end at all.
    EXPECT_EQ(run.wait_for(std::chrono::seconds(20)), 128 + sig) << common::read_file(dest / "err");
    // A closed count of 1 shows the server saw the connection dropped.
    EXPECT_TRUE(wait_until([&] { return server.closed() == 1; }))
        << sig << ": the downloader stopped with it";
    // After the stop: no scratch left, the lock released and no partial model installed.
    EXPECT_EQ(hidden(models), std::vector<std::string>{}) << sig;
    EXPECT_TRUE(lock_free(models)) << sig;
    EXPECT_FALSE(fs::exists(models / "silero_vad.onnx")) << sig;
  }
}

TEST(VoiceModelsTest, OneRunAtATimePerModelsFolder) {
  TempDir dest;
  const fs::path models = dest / "models";
  test::StallingServer server;
  write_text(dest / "manifest", "silero_vad.onnx " + sha256_hex("x") + " - silero_vad.onnx\n");
  // Both runs use this command, so they share one models folder and one lock.
  const auto command = script_command({}, {{"QUARN_VOICE_MODELS", models.string()},
                                           {"QUARN_VOICE_MODELS_URL", server.base_url()},
                                           {"QUARN_VOICE_MODELS_MANIFEST", (dest / "manifest").string()}});
  common::Child first(command, dest / "out1", dest / "err1");
  // The first run now holds the lock and is stuck in its download.
  ASSERT_TRUE(wait_until([&] { return server.stalled() == 1; }));
  // The second one waits, and downloads nothing meanwhile.
  common::Child second(command, dest / "out2", dest / "err2");
  const std::vector<std::string> waiting = {"waiting for another download into " + models.string() +
                                            " to finish..."};
  // The second run has printed only the waiting line, and the stalled count still at 1 shows it
  // opened no request.
  ASSERT_TRUE(wait_until([&] { return lines_in(dest / "out2") == waiting; }));
  EXPECT_EQ(server.stalled(), 1);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(20)), 128 + SIGTERM);
  // Once the first has gone the second goes on, and a stop during its wait works as well.
  ASSERT_TRUE(wait_until([&] { return server.stalled() == 2; }));
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(20)), 128 + SIGTERM);
  EXPECT_TRUE(wait_until([&] { return server.closed() == 2; }));
  EXPECT_EQ(hidden(models), std::vector<std::string>{});

  // Stopped while it waits for the lock: it ends at once and leaves the lock to its holder.
  common::Child holder(command, dest / "out3", dest / "err3");
  ASSERT_TRUE(wait_until([&] { return server.stalled() == 3; }));
  common::Child waiter(command, dest / "out4", dest / "err4");
  ASSERT_TRUE(wait_until([&] { return lines_in(dest / "out4") == waiting; }));
  waiter.signal(SIGINT);
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(20)), 128 + SIGINT);
  // A waiter stopped before it got the lock must neither remove nor release the lock its holder
  // has.
  EXPECT_FALSE(lock_free(models)) << "the first run still holds it";
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.wait_for(std::chrono::seconds(20)), 128 + SIGTERM);
  // Only after the holder ends is the lock free.
  EXPECT_TRUE(lock_free(models));
  EXPECT_EQ(hidden(models), std::vector<std::string>{});
}

TEST(VoiceModelsTest, ScratchLeftByAKilledRunIsRemovedAtTheNextStart) {
  TempDir dest;
  const fs::path models = dest / "models";
  test::StallingServer stalling;
  write_text(dest / "stalls", "silero_vad.onnx " + sha256_hex("x") + " - silero_vad.onnx\n");
  common::Child killed(script_command({}, {{"QUARN_VOICE_MODELS", models.string()},
                                           {"QUARN_VOICE_MODELS_URL", stalling.base_url()},
                                           {"QUARN_VOICE_MODELS_MANIFEST", (dest / "stalls").string()}}),
                       dest / "out", dest / "err");
  // Waits until the scratch download file has bytes, so a killed run surely leaves its folder
  // behind.
  ASSERT_TRUE(wait_until([&] { return downloading_into(models); }));
  killed.signal(SIGKILL);  // no trap runs: its scratch folder stays behind
  EXPECT_EQ(killed.wait_for(std::chrono::seconds(20)), 128 + SIGKILL);
  // The transfer never ends by itself: its downloader ended with the script.
  EXPECT_TRUE(wait_until([&] { return stalling.closed() == 1; })) << "the downloader runs on";
  // The killed run's scratch folder is still there before the next run starts.
  ASSERT_TRUE(downloading_into(models));
  // Beside it, names that are not a scratch folder of ours, and a link to someone else's files.
  write_text(dest / "elsewhere" / "keep.txt", "keep");
  // A link named like a scratch folder, pointing at files outside models; the next run must not
  // follow it into them.
  fs::create_directory_symlink(dest / "elsewhere", models / ".download.linked");
  write_text(models / ".download.not-ours" / "keep.txt", "keep");
  // A plain file with a scratch-like name.
  write_text(models / ".download.Ab3xYz", "a file, not a folder");

  const std::string silero = "silero model bytes";
  FileServer files;
  files.serve({{"/silero_vad.onnx", silero}});
  write_text(dest / "manifest", "silero_vad.onnx " + sha256_hex(silero) + " - silero_vad.onnx\n");
  const ScriptRun run = run_script({}, {{"QUARN_VOICE_MODELS", models.string()},
                                        {"QUARN_VOICE_MODELS_URL", files.server.base_url()},
                                        {"QUARN_VOICE_MODELS_MANIFEST", (dest / "manifest").string()}});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(common::read_file(models / "silero_vad.onnx"), silero);
  // Sorted because directory_iterator gives no order. The killed run's folder must be gone, and
  // the three planted names left as they were.
  std::vector<std::string> left = hidden(models);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".download.Ab3xYz", ".download.linked", ".download.not-ours"}));
  EXPECT_EQ(common::read_file(dest / "elsewhere" / "keep.txt"), "keep");
  EXPECT_EQ(common::read_file(models / ".download.not-ours" / "keep.txt"), "keep");
}

TEST(VoiceModelsTest, AFailedStepSaysWhyInItsLastLine) {
  TempDir scratch;
  FileServer files;
  const std::string not_an_archive = "not an archive at all";
  files.serve({{"/kokoro.tar.bz2", not_an_archive}});
  // Connections to a bound port that does not listen are refused, which the case below expects as
  // curl's error 7.
  const common::test::LoopbackPort refusing(false);  // bound, never listening
  // A downloader that meets a full disk: it reports the system's reason and fails, as curl or
  // wget would.
  const fs::path fake = scratch / "fake-bin";
  // The fake ignores its arguments and copies 100000 zero bytes to /dev/full, where every write
  // fails with ENOSPC, so head prints "No space left on device" and exits non-zero.
  write_text(fake / "curl", "#!/bin/sh\nexec head -c 100000 /dev/zero >/dev/full\n");
  ::chmod((fake / "curl").c_str(), 0755);
  // The fake folder comes first, so the script finds this curl before any real one.
  const std::string path_with_fake = fake.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");

  // Shared start of the single-file line; each case appends its path.
  const std::string silero = "silero_vad.onnx " + sha256_hex("x") + " - ";
  // starts and ends bracket the last line, whose middle varies, such as the file head failed to
  // write; an empty ends accepts any tail.
  struct Case {
    std::string name, manifest, base;
    std::optional<std::string> path;
    std::string starts, ends;
  } cases[] = {
      {"not on the server", silero + "missing.onnx", files.server.base_url(), std::nullopt,
       "download of silero_vad.onnx failed: curl: (22) The requested URL returned error: 404", ""},
      {"nobody listening", silero + "silero_vad.onnx", "http://" + refusing.address(), std::nullopt,
       "download of silero_vad.onnx failed: curl: (7) Failed to connect to 127.0.0.1 port " +
           std::to_string(refusing.port),
       ""},
      {"disk full", silero + "silero_vad.onnx", files.server.base_url(), path_with_fake,
       "download of silero_vad.onnx failed: head: error writing ", ": No space left on device"},
      {"not an archive",
       "kokoro-multi-lang-v1_0 " + sha256_hex(not_an_archive) + " model.onnx kokoro.tar.bz2",
       files.server.base_url(), std::nullopt,
       "kokoro-multi-lang-v1_0: cannot unpack the download: bzip2: (stdin) is not a bzip2 file.", ""},
  };
  for (const auto& c : cases) {
    TempDir dest;
    write_text(scratch / "manifest", c.manifest + "\n");
    std::map<std::string, std::optional<std::string>> env = {
        {"QUARN_VOICE_MODELS", (dest / "models").string()},
        {"QUARN_VOICE_MODELS_URL", c.base},
        {"QUARN_VOICE_MODELS_MANIFEST", (scratch / "manifest").string()}};
    // Only the disk-full case replaces PATH; the others inherit it.
    if (c.path) env["PATH"] = c.path;
    const ScriptRun run = run_script({}, env);
    EXPECT_EQ(run.code, 1) << c.name;
    ASSERT_FALSE(run.lines.empty()) << c.name;
    EXPECT_TRUE(run.lines.back().starts_with(c.starts)) << c.name << ": " << run.lines.back();
    EXPECT_TRUE(run.lines.back().ends_with(c.ends)) << c.name << ": " << run.lines.back();
    EXPECT_EQ(hidden(dest / "models"), std::vector<std::string>{}) << c.name;
  }
}

TEST(VoiceModelsTest, AFullDiskWhileUnpackingIsNamed) {
  // The models folder on a file system of its own, too small for the unpacked model: mounted in a
  // mount namespace of the run's own (as root, or in a user namespace where the system allows it).
  TempDir scratch;
  const fs::path probe = scratch / "probe";
  fs::create_directories(probe);
  // unshare -r maps the caller to root in a new user namespace and -m gives a new mount namespace;
  // a 64k tmpfs mounted on a probe folder shows whether the later runs can mount theirs.
  const auto tried = common::run_process(common::ProcessCommand(
      "unshare", {"-r", "-m", "mount", "-t", "tmpfs", "-o", "size=64k", "quarn-test", probe.string()}));
  if (tried.code != 0) GTEST_SKIP() << "no small file system can be mounted here: " << tried.err;

  // A megabyte of zeros packs into a few hundred bytes: the download fits, the unpacked file not.
  // tar stops writing a file at the first short write; with a file after it, it says why there.
  const std::string folder = "kokoro-multi-lang-v1_0";
  // 1 << 20 = 1048576 bytes of zeros, four times the 256k file system the run mounts over models.
  write_text(scratch / "src" / folder / "model.onnx", std::string(1 << 20, '\0'));
  write_text(scratch / "src" / folder / "tokens.txt", "tokens");
  // The two member lists check that the last line names the cut-short file, whether or not another
  // member follows it.
  struct Case {
    std::string name;
    std::vector<std::string> members;
  } cases[] = {
      {"a file after the one cut short", {folder + "/model.onnx", folder + "/tokens.txt"}},
      {"the last file cut short", {folder + "/model.onnx"}},
  };
  FileServer files;
  for (const auto& c : cases) {
    // Members are named one by one, so their order in the archive is fixed.
    std::vector<std::string> tar_args = {"-cjf", (scratch / "packed.tar.bz2").string(), "-C",
                                         (scratch / "src").string()};
    tar_args.insert(tar_args.end(), c.members.begin(), c.members.end());
    ASSERT_EQ(common::run_process(common::ProcessCommand("tar", tar_args)).code, 0);
    const std::string packed = common::read_file(scratch / "packed.tar.bz2");
    files.serve({{"/kokoro.tar.bz2", packed}});
    write_text(scratch / "manifest", folder + " " + sha256_hex(packed) + " model.onnx kokoro.tar.bz2\n");

    TempDir dest;
    const fs::path models = dest / "models";
    // models must exist before a file system can be mounted on it.
    fs::create_directories(models);
    common::ProcessCommand command =
        script_command({}, {{"QUARN_VOICE_MODELS", models.string()},
                            {"QUARN_VOICE_MODELS_URL", files.server.base_url()},
                            {"QUARN_VOICE_MODELS_MANIFEST", (scratch / "manifest").string()}});
    // The run becomes: unshare -r -m sh -c "<script>" sh <models> <download script>. There $0 is
    // "sh" and $1 the models folder, which shift drops, so exec runs only the download script; the
    // environment set by script_command stays on the command.
    command.args = {"-r",
                    "-m",
                    "sh",
                    "-c",
                    "mount -t tmpfs -o size=256k quarn-test \"$1\" && shift && exec \"$@\"",
                    "sh",
                    models.string(),
                    command.program};
    command.program = "unshare";
    const ScriptRun run = run_script(command);
    EXPECT_EQ(run.code, 1) << c.name;
    ASSERT_FALSE(run.lines.empty()) << c.name;
    EXPECT_TRUE(run.lines.back().starts_with(folder + ": cannot unpack the download: tar: " + folder + "/"))
        << c.name << ": " << run.lines.back();
    EXPECT_TRUE(run.lines.back().ends_with(": No space left on device"))
        << c.name << ": " << run.lines.back();
  }
}

TEST(VoiceModelsTest, ARetryFetchesOnlyWhatIsNotInstalledAndVerified) {
  TempDir scratch;
  // At first only the archive is served; the single file answers 404.
  const std::string kokoro = archive(scratch, "kokoro-multi-lang-v1_0", {{"model.onnx", "model"}});
  const std::string silero = "silero model bytes";
  FileServer files;
  files.serve({{"/kokoro.tar.bz2", kokoro}});
  write_text(scratch / "manifest", "kokoro-multi-lang-v1_0 " + sha256_hex(kokoro) +
                                       " model.onnx kokoro.tar.bz2\nsilero_vad.onnx " + sha256_hex(silero) +
                                       " - silero_vad.onnx\n");
  const fs::path models = scratch / "models";
  auto run = [&] {
    return run_script({}, {{"QUARN_VOICE_MODELS", models.string()},
                           {"QUARN_VOICE_MODELS_URL", files.server.base_url()},
                           {"QUARN_VOICE_MODELS_MANIFEST", (scratch / "manifest").string()}});
  };
  // Targets of every request the server has seen, in order.
  auto fetched = [&] {
    std::vector<std::string> targets;
    for (const auto& r : files.server.requests()) targets.push_back(r.target);
    return targets;
  };
  // An entry already in place and verified is skipped with this line; the "n of 2" count still
  // includes it.
  const std::string kokoro_skipped = "kokoro-multi-lang-v1_0 already installed (1 of 2)";
  const std::vector<std::string> silero_fetched = {
      "downloading silero_vad.onnx (2 of 2)...", "checking silero_vad.onnx...", "silero_vad.onnx installed"};

  // The first run installs the voice, then fails on the missing marker file.
  ScriptRun got = run();
  EXPECT_EQ(got.code, 1);
  EXPECT_TRUE(fs::exists(models / "kokoro-multi-lang-v1_0/model.onnx"));

  // before changes the server or the folder, lines is the whole output expected, and fetched the
  // targets asked for during that run only. Steps: serve the missing file; change nothing; damage
  // the single file; remove the archive's marker.
  struct Step {
    std::string name;
    std::function<void()> before;
    std::vector<std::string> lines, fetched;
  } steps[] = {
      {"the retry fetches only what failed",
       [&] { files.put("/silero_vad.onnx", silero); },
       {kokoro_skipped, silero_fetched[0], silero_fetched[1], silero_fetched[2]},
       {"/silero_vad.onnx"}},
      {"everything in place", [] {}, {kokoro_skipped, "silero_vad.onnx already installed (2 of 2)"}, {}},
      {"a single file is checked again by its digest",
       [&] { write_text(models / "silero_vad.onnx", "damaged"); },
       {kokoro_skipped, silero_fetched[0], silero_fetched[1], silero_fetched[2]},
       {"/silero_vad.onnx"}},
      {"a folder without its marker is fetched again",
       [&] { fs::remove(models / "kokoro-multi-lang-v1_0/model.onnx"); },
       {"downloading kokoro-multi-lang-v1_0 (1 of 2)...", "checking kokoro-multi-lang-v1_0...",
        "unpacking kokoro-multi-lang-v1_0...", "kokoro-multi-lang-v1_0 installed",
        "silero_vad.onnx already installed (2 of 2)"},
       {"/kokoro.tar.bz2"}},
  };
  for (const auto& step : steps) {
    step.before();
    // The count before this run; requests after it are what this run asked for.
    const size_t asked = files.server.requests().size();
    got = run();
    EXPECT_EQ(got.code, 0) << step.name;
    EXPECT_EQ(got.lines, step.lines) << step.name;
    const auto all = fetched();
    // static_cast<long> because iterator offsets are signed while size() is size_t.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(asked), all.end()), step.fetched)
        << step.name;
    // Whatever the step changed, both models end in their served form.
    EXPECT_EQ(common::read_file(models / "silero_vad.onnx"), silero) << step.name;
    EXPECT_EQ(common::read_file(models / "kokoro-multi-lang-v1_0/model.onnx"), "model") << step.name;
  }
}

}  // namespace
}  // namespace voice
