/*
 * Tests FirstRun with small shell scripts as download programs, run either on the test thread
 * through run_fetch or in the background through make and on_voice_on. The cases check which state
 * and which progress line a download leaves, what arguments and environment the program gets, how
 * a program that cannot start fails, that output on both pipes cannot stall the child, that
 * concurrent requests start one download, and that only the ready state wakes waiters.
 */
#include "voice/control/firstrun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/durable_file.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "voice/control/platform.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using common::test::wait_until;
using common::test::write_text;
using RunState = firstrun::State;

/// A download program: a shell script written into `dir`.
std::string program(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  // The "#!/bin/sh" line lets the script be spawned by its path alone; the chmod below makes it
  // executable, without which the spawn is denied.
  write_text(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// The cases fix the progress rules: the last non-blank line, trimmed ("  two  " gives "two");
// standard output over standard error ("out_wins"); standard error only when standard output said
// nothing; an unended last line still counts; a line that is not UTF-8 does not stop the reading.
// With no output, a failure names its exit code or the missing models. `present` is asked only
// after exit 0, so "out_wins" fails though the models are there.
TEST(FirstRunTest, OneDownloadEndsInTheStateItsOutputsAndExitCodeGive) {
  TempDir dir;
  struct Case {
    std::string name, body;
    bool present;
    RunState state;
    std::string progress;
  } cases[] = {
      {"lines", "echo one; echo '  two  '; echo; echo '   '", true, RunState::Ready, "two"},
      {"silent", "exit 0", true, RunState::Ready, "starting model download..."},
      {"silent_absent", "exit 0", false, RunState::Failed, "models still missing after fetch"},
      {"said_absent", "echo 'fetched 3 files'", false, RunState::Failed, "fetched 3 files"},
      {"err_absent", "echo 'disk full' >&2", false, RunState::Failed, "disk full"},
      {"out_wins", "echo 'downloading...'; echo 'boom' >&2; exit 4", true, RunState::Failed,
       "downloading..."},
      {"stderr_only", "echo 'no network' >&2; echo ' ' >&2; exit 4", true, RunState::Failed, "no network"},
      {"quiet_fail", "exit 3", true, RunState::Failed, "fetch failed (exit 3)"},
      {"not_utf8", "printf 'bad \\377 line\\n'; echo 'after it'; exit 0", true, RunState::Ready, "after it"},
      {"no_newline", "printf 'last words'; exit 2", true, RunState::Failed, "last words"},
  };
  for (const auto& c : cases) {
    // With `present` false the state starts missing; run_fetch returns only once the program has
    // ended, so the next snapshot is final. The lambda holds `c` by reference, alive for this
    // iteration.
    FirstRun first_run({program(dir, c.name, c.body), std::nullopt, std::nullopt, [&] { return c.present; }},
                       false);
    first_run.run_fetch();
    const auto got = first_run.snapshot();
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.progress, c.progress) << c.name;
  }
}

// Both programs exit 1, so the progress is their last output line, and standard output wins over
// the folder written to standard error. "${QUARN_VOICE_MODELS-unset}" prints "unset" only when the
// variable is absent, so an empty folder prints as "models:".
TEST(FirstRunTest, TheProgramGetsTheModelSetAndFolder) {
  TempDir dir;
  const std::string echo =
      program(dir, "echo", R"(echo "args:$*" ; echo "models:${QUARN_VOICE_MODELS-unset}" >&2; exit 1)");
  FirstRun kokoro({echo, "/m", "kokoro-multi-lang-v1_0", [] { return true; }}, false);
  kokoro.run_fetch();
  EXPECT_EQ(kokoro.snapshot().progress, "args:--only kokoro-multi-lang-v1_0");
  const std::string err =
      program(dir, "err", R"(echo "models:${QUARN_VOICE_MODELS-unset} args:$#" >&2; exit 1)");
  // Removed from the test's own environment, so "models:unset" shows that nothing is added when
  // models_folder is absent.
  common::test::ScopedEnv unset("QUARN_VOICE_MODELS", nullptr);
  FirstRun all({err, std::nullopt, std::nullopt, [] { return true; }}, false);
  all.run_fetch();
  EXPECT_EQ(all.snapshot().progress, "models:unset args:0");
  FirstRun with_folder({err, "", std::nullopt, [] { return true; }}, false);
  with_folder.run_fetch();
  EXPECT_EQ(with_folder.snapshot().progress, "models: args:0") << "an empty folder is still handed over";
}

// A spawn failure reads "spawn <path>: <system error>", the path kept whole despite its spaces.
// The second file is written without program(), so it lacks the execute bit.
TEST(FirstRunTest, AProgramThatCannotStartFails) {
  TempDir dir;
  const std::string missing = (dir / "no such program").string();
  FirstRun first_run({missing, std::nullopt, std::nullopt, [] { return true; }}, false);
  first_run.run_fetch();
  EXPECT_EQ(first_run.snapshot().state, RunState::Failed);
  EXPECT_EQ(first_run.snapshot().progress, "spawn " + missing + ": No such file or directory");
  write_text(dir / "not-executable", "#!/bin/sh\n");
  FirstRun denied({(dir / "not-executable").string(), std::nullopt, std::nullopt, [] { return true; }},
                  false);
  denied.run_fetch();
  EXPECT_EQ(denied.snapshot().progress, "spawn " + (dir / "not-executable").string() + ": Permission denied");
}

// Some 150 KB go to each stream; a parent draining one pipe only would leave the child blocked on
// the other and this test would hang.
TEST(FirstRunTest, AChattyProgramOnBothStreamsNeverBlocks) {
  TempDir dir;
  // Far more than a pipe holds (64 KiB) on each stream, written alternately.
  const std::string chatty =
      program(dir, "chatty",
              "i=0; while [ $i -lt 3000 ]; do echo \"out line $i with some padding to fill the pipe\"; "
              "echo \"err line $i with some padding to fill the pipe\" >&2; i=$((i+1)); done");
  FirstRun first_run({chatty, std::nullopt, std::nullopt, [] { return true; }}, false);
  first_run.run_fetch();
  EXPECT_EQ(first_run.snapshot().state, RunState::Ready);
  EXPECT_EQ(first_run.snapshot().progress, "out line 2999 with some padding to fill the pipe");
}

// The script prints one line, then polls every 20 ms until `go` exists, so the test chooses when
// it ends. The line shows while the state is still downloading, and stays after the script exits 0
// and the state becomes ready.
TEST(FirstRunTest, ProgressShowsWhileTheDownloadRuns) {
  TempDir dir;
  const fs::path go = dir / "go";
  const std::string slow = program(
      dir, "slow", "echo 'fetching kokoro 40%'; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done");
  auto first_run = FirstRun::make({slow, std::nullopt, std::nullopt, [] { return true; }}, false);
  EXPECT_EQ(first_run->snapshot().state, RunState::Missing);
  EXPECT_EQ(first_run->snapshot().progress, "");
  first_run->on_voice_on();
  ASSERT_TRUE(wait_until([&] { return first_run->snapshot().progress == "fetching kokoro 40%"; }));
  EXPECT_EQ(first_run->snapshot().state, RunState::Downloading);
  write_text(go, "");
  first_run->wait_until_ready();
  EXPECT_EQ(first_run->snapshot().progress, "fetching kokoro 40%");
}

// Each run appends "run" to `runs`, so the file counts downloads. The 0.3 s sleep keeps the first
// download going while the other seven requests arrive, and they must start nothing.
TEST(FirstRunTest, ConcurrentRequestsStartOneDownload) {
  TempDir dir;
  const fs::path runs = dir / "runs";
  // The download takes a while, so that the requests come while it runs.
  const std::string counted = program(dir, "counted", "echo run >> '" + runs.string() + "'; sleep 0.3");
  auto first_run = FirstRun::make({counted, std::nullopt, std::nullopt, [] { return true; }}, false);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { first_run->on_voice_on(); });
  for (auto& t : callers) t.join();
  first_run->wait_until_ready();
  first_run->on_voice_on();  // ready: nothing more
  // A download started now would run to its end before the models are ready again.
  first_run->wait_until_ready();
  EXPECT_EQ(common::read_file(runs), "run\n");
}

// The script fails while `ok` is absent, and `present` follows the same file. Neither the failed
// download nor mark_failed may release the three waiters; once `ok` exists, a download started
// from the failed state succeeds and wakes all three. mark_failed after ready blocks a new waiter
// until the next success.
TEST(FirstRunTest, OnlyReadyWakesTheWaiters) {
  TempDir dir;
  const fs::path ok = dir / "ok";
  const std::string fetch =
      program(dir, "fetch",
              "if [ -e '" + ok.string() + "' ]; then echo done; else echo 'server said no'; exit 1; fi");
  auto first_run = FirstRun::make({fetch, std::nullopt, std::nullopt, [&] { return fs::exists(ok); }}, false);
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      first_run->wait_until_ready();
      ++woken;
    });
  first_run->on_voice_on();
  ASSERT_TRUE(wait_until([&] { return first_run->snapshot().state == RunState::Failed; }));
  EXPECT_EQ(first_run->snapshot().progress, "server said no");
  first_run->mark_failed("load failed: bad model");
  // Staying asleep is what is tested: nothing signals a waiter that does not wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(woken, 0);

  write_text(ok, "");
  first_run->on_voice_on();  // from failed: a new download
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(first_run->snapshot().state, RunState::Ready);
  EXPECT_EQ(first_run->snapshot().progress, "done");

  // Failed after ready: later waiters block again until the next successful download.
  first_run->mark_failed("voice models missing");
  std::atomic<bool> late = false;
  std::thread waiter([&] {
    first_run->wait_until_ready();
    late = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // as above: it must stay asleep
  EXPECT_FALSE(late);
  first_run->on_voice_on();
  waiter.join();
  EXPECT_TRUE(late);
}

// Ready from the start, so on_voice_on starts nothing: the nonexistent path is never spawned and
// the progress stays empty.
TEST(FirstRunTest, PresentAtStartIsReadyAndNeedsNoDownload) {
  auto first_run =
      FirstRun::make({"/nonexistent/fetch", std::nullopt, std::nullopt, [] { return true; }}, true);
  first_run->on_voice_on();
  first_run->wait_until_ready();
  EXPECT_EQ(first_run->snapshot().state, RunState::Ready);
  EXPECT_EQ(first_run->snapshot().progress, "");
}

// QUARN_VOICE_MODELS_FETCH is taken as the program path unchanged, spaces inside and around
// included; an unset, empty or blank value selects the program beside the test binary, which fails
// on the folder under /dev/null with the line in `ours`.
TEST(FirstRunTest, FetchCommandFromTheEnvironment) {
  // The download program beside the test binary is ours; it cannot create a folder under a file.
  const std::string ours = "cannot create /dev/null/models: Not a directory";
  struct Case {
    const char* value;
    std::string progress;
  } cases[] = {
      {"/opt/get models", "spawn /opt/get models: No such file or directory"},
      {" /opt/get ", "spawn  /opt/get : No such file or directory"},
      {"   ", ours},
      {"", ours},
      {nullptr, ours},
  };
  for (const auto& c : cases) {
    common::test::ScopedEnv fetch("QUARN_VOICE_MODELS_FETCH", c.value);
    common::test::ScopedEnv models("QUARN_VOICE_MODELS", "/dev/null/models");
    auto first_run = FirstRun::from_env_kokoro(false);
    first_run->run_fetch();
    EXPECT_EQ(first_run->snapshot().progress, c.progress) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace voice
