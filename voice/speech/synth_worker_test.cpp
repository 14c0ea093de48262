#include "voice/speech/synth_worker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "voice/speech/ears.h"
#include "voice/speech/mouth.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;

/// Gone: reaped, so not even a zombie is left.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct Started {
  Mouth mouth;
  const Mouth::Engine* engine;
};

std::optional<Started> start(const fs::path& k, synth_worker::Options options) {
  std::lock_guard lock(ORT_LOCK);
  auto engine = synth_worker::start(k, 1, "en-us", options);
  EXPECT_TRUE(engine.has_value()) << engine.error();
  if (!engine) return std::nullopt;
  const Mouth::Engine* raw = engine->get();
  return Started{Mouth(std::move(*engine)), raw};
}

std::optional<Started> start(const fs::path& k, int sentences_per_worker) {
  synth_worker::Options options;
  options.sentences_per_worker = sentences_per_worker;
  return start(k, std::move(options));
}

TEST(SynthWorkerTest, AWorkerIsReplacedWhenIdleAfterItsSentencesAndSpeechGoesOn) {
  TempDir dir;
  const fs::path k = dir / "kokoro-multi-lang-v1_0";
  if (auto missing = test::make_standin_kokoro(k)) VOICE_SKIP_OUTSIDE_CI(*missing);
  auto started = start(k, 2);
  ASSERT_TRUE(started);
  Mouth& mouth = started->mouth;
  auto pid = [&] { return synth_worker::worker_pid(*started->engine); };

  // Each step: one sentence (or an idle moment), and whether the worker serving next is new.
  struct Step {
    bool idle;
    bool new_worker;
  } steps[] = {
      {false, false}, {true, false},                   // one sentence: below the limit, idle keeps the worker
      {false, false}, {true, true},                    // the second: the next idle moment replaces it
      {true, false},                                   // the new worker has spoken nothing yet
      {false, false}, {false, false}, {false, false},  // past the limit while busy: kept
      {true, true},
  };
  std::vector<int> retired;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const int before = pid();
    ASSERT_GT(before, 0) << i;
    if (steps[i].idle) {
      mouth.idle();
    } else {
      auto audio = mouth.say("Hello there.", 10, 1.0f);
      ASSERT_TRUE(audio.has_value()) << i << ": " << audio.error();
      EXPECT_EQ(audio->sample_rate, 24000) << i;
      EXPECT_FALSE(audio->samples.empty()) << i;
    }
    EXPECT_EQ(pid() != before, steps[i].new_worker) << i;
    if (pid() != before) retired.push_back(before);
  }
  for (int old : retired) EXPECT_TRUE(gone(old)) << old;
  // The newest worker speaks too.
  EXPECT_TRUE(mouth.say("Done.", 3, 1.0f).has_value());
  const int last = pid();
  started.reset();
  EXPECT_TRUE(gone(last));
}

TEST(SynthWorkerTest, AWorkerThatEndsFailsItsSentenceAndIsReplaced) {
  TempDir dir;
  const fs::path k = dir / "kokoro-multi-lang-v1_0";
  if (auto missing = test::make_standin_kokoro(k)) VOICE_SKIP_OUTSIDE_CI(*missing);
  auto started = start(k, synth_worker::kSentencesPerWorker);
  ASSERT_TRUE(started);
  Mouth& mouth = started->mouth;
  auto pid = [&] { return synth_worker::worker_pid(*started->engine); };

  for (int signal : {SIGKILL, SIGTERM}) {
    const int killed = pid();
    ASSERT_EQ(::kill(killed, signal), 0);
    auto failed = mouth.say("Hello there.", 10, 1.0f);
    ASSERT_FALSE(failed.has_value()) << signal;
    EXPECT_EQ(failed.error(), "tts: the synthesis worker ended") << signal;
    EXPECT_TRUE(gone(killed)) << signal;
    // A replacement is loading already and takes the next sentence.
    EXPECT_GT(pid(), 0) << signal;
    EXPECT_NE(pid(), killed) << signal;
    auto audio = mouth.say("Hello there.", 10, 1.0f);
    EXPECT_TRUE(audio.has_value()) << signal << ": " << audio.error();
  }

  // The model goes away under a running service: the replacement cannot load, and each sentence
  // says so (and tries again) until the files are back.
  fs::rename(k / "model.onnx", k / "model.onnx.away");
  ::kill(pid(), SIGKILL);
  EXPECT_EQ(mouth.say("Hello.", 3, 1.0f).error(), "tts: the synthesis worker ended");
  EXPECT_EQ(mouth.say("Hello.", 3, 1.0f).error(), "tts: the synthesis worker could not load the engine");
  EXPECT_EQ(pid(), -1);
  fs::rename(k / "model.onnx.away", k / "model.onnx");
  EXPECT_TRUE(mouth.say("Hello.", 3, 1.0f).has_value());
}

TEST(SynthWorkerTest, AWorkerThatStopsRespondingFailsItsSentenceAndIsReplaced) {
  TempDir dir;
  const fs::path k = dir / "kokoro-multi-lang-v1_0";
  if (auto missing = test::make_standin_kokoro(k)) VOICE_SKIP_OUTSIDE_CI(*missing);
  synth_worker::Options options;
  // Loading and speaking use processor time all along, so a second without any is a hang.
  options.stall_limit = std::chrono::seconds(1);
  auto started = start(k, options);
  ASSERT_TRUE(started);
  Mouth& mouth = started->mouth;
  auto pid = [&] { return synth_worker::worker_pid(*started->engine); };

  // A worker that has loaded its engine and waits for a sentence; then its replacement, which
  // is loading at the moment it stops (or has just loaded: the sentence finds it stopped either way).
  for (const char* when : {"idle", "loading"}) {
    const int stopped = pid();
    ASSERT_GT(stopped, 0) << when;
    ASSERT_TRUE(test::stop_child(stopped)) << when;
    auto failed = mouth.say("Hello there.", 10, 1.0f);
    ASSERT_FALSE(failed.has_value()) << when;
    EXPECT_EQ(failed.error(), "tts: the synthesis worker stopped responding") << when;
    EXPECT_TRUE(gone(stopped)) << when;
    EXPECT_GT(pid(), 0) << when;
    EXPECT_NE(pid(), stopped) << when;
  }
  auto audio = mouth.say("Hello there.", 10, 1.0f);
  EXPECT_TRUE(audio.has_value()) << audio.error();
}

TEST(SynthWorkerTest, AWorkerThatKeepsUsingProcessorTimeIsWaitedForAsLongAsItTakes) {
  TempDir dir;
  const fs::path k = dir / "kokoro-multi-lang-v1_0";
  if (auto missing = test::make_standin_kokoro(k)) VOICE_SKIP_OUTSIDE_CI(*missing);
  // An engine busy with a long sentence: every look finds more processor time used, while the
  // worker (held stopped) sends nothing for many times the limit.
  struct Looks {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  auto looks = std::make_shared<Looks>();
  synth_worker::Options options;
  options.stall_limit = std::chrono::milliseconds(20);
  options.cpu_time = [looks](pid_t) {
    std::lock_guard lock(looks->mutex);
    looks->at.push_back(std::chrono::steady_clock::now());
    looks->changed.notify_all();
    return std::optional(std::chrono::nanoseconds(looks->at.size()));
  };
  auto started = start(k, options);
  ASSERT_TRUE(started);
  const int worker = synth_worker::worker_pid(*started->engine);
  ASSERT_TRUE(test::stop_child(worker));

  const auto asked = std::chrono::steady_clock::now();
  auto said = std::async(std::launch::async, [&] { return started->mouth.say("Hello there.", 10, 1.0f); });
  bool long_enough = false;
  {
    std::unique_lock lock(looks->mutex);
    long_enough = looks->changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return !looks->at.empty() && looks->at.back() - asked >= 10 * options.stall_limit;
    });
  }
  const bool still_waiting = said.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  // Let go of the worker before anything is checked: the sentence waits for it.
  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  auto audio = said.get();
  EXPECT_TRUE(long_enough);
  EXPECT_TRUE(still_waiting);
  EXPECT_TRUE(audio.has_value()) << audio.error();
  EXPECT_EQ(synth_worker::worker_pid(*started->engine), worker);
}

TEST(SynthWorkerTest, TheWorkerModeRefusesBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"x", "/nowhere", "1", "en-us"},
      {"7", "/nowhere", "one", "en-us"},
      {"1", "/nowhere", "1", "en-us"},  // the standard streams are not its socket
      {"7", "/nowhere", "1"},
  };
  for (const auto& args : cases) EXPECT_EQ(synth_worker::run(args), 2) << args.size();
}

}  // namespace
}  // namespace voice
