/*
 * Tests Speaker over a Recorder-backed fake backend. The fake records engine loads, synthesized
 * sentences, plays, the speaker id of each play and idle moments, and it can hold synthesis or
 * playback so a test can act in the middle of a job. Most tests start a Speaker, queue speak or
 * render calls, then block on a Recorder condition before comparing the recorded sequences. The
 * tests cover voice names, queue order, stop, failing languages, logging of sound output errors,
 * WAV rendering and its permissions, abandoned renders, a synthesis worker process that stops, and
 * gating on first-run model downloads.
 */
#include "voice/speech/speaker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "common/durable_file.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "voice/speech/mouth.h"
#include "voice/speech/synth_worker.h"
#include "voice/testing/fake_speech.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using common::test::wait_until;
using namespace std::chrono_literals;
using test::fake_options;
using test::Recorder;

/// A Speaker over the fakes whose worker has loaded its English engine.
Speaker started(const std::shared_ptr<Recorder>& rec, const fs::path& render_dir,
                std::chrono::milliseconds render_timeout = 10s) {
  // Speaker is returned by value from start, so each test owns its worker through this object.
  Speaker speaker = Speaker::start("/kokoro", render_dir, fake_options(rec, render_timeout));
  // Waiting for the first load means "en-us" is always the first entry in rec->loads, and later
  // entries come only from jobs. EXPECT is used because ASSERT macros cannot appear in a function
  // that returns a value.
  EXPECT_TRUE(rec->wait([&] { return !rec->loads.empty(); }));
  return speaker;
}

TEST(SpeakerTest, VoiceIds) {
  struct Case {
    std::string_view name;
    int32_t id;
  } cases[] = {
      {"af_alloy", 0}, {"af_aoede", 1},  {"af_bella", 2}, {"af_heart", 3}, {"af_jessica", 4},
      {"af_kore", 5},  {"af_nicole", 6}, {"af_nova", 7},  {"af_river", 8}, {"af_sarah", 9},
      {"af_sky", 10},  {"AF_SKY", 3},    {"", 3},         {"am_adam", 3},  {"af_sky ", 3},
  };
  // Only an exact lowercase name matches, giving its index 0 to 10. Upper case, empty, unknown or
  // padded names all fall back to 3, the same id as af_heart.
  for (const auto& c : cases) EXPECT_EQ(speaker::voice_id(c.name), c.id) << c.name;
}

TEST(SpeakerTest, QueueOrderFrontJobsRunNextWithoutInterrupting) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  // Holding playback keeps "First." playing, so the next three requests have to queue behind it.
  rec->hold_play = true;
  Speaker speaker = started(rec, dir / "render");
  // Request ids count up from r1 in call order, and the last argument puts the job at the front.
  EXPECT_EQ(speaker.speak("First.", 3, 1.0f, "en-us", true), "r1");
  ASSERT_TRUE(rec->wait([&] { return rec->playing == 1; }));
  EXPECT_TRUE(speaker.state().speaking);
  EXPECT_EQ(speaker.state().text, "First.");
  EXPECT_EQ(speaker.speak("Back one.", 3, 1.0f, "en-us", false), "r2");
  EXPECT_EQ(speaker.speak("Back two.", 3, 1.0f, "en-us", false), "r3");
  // A front job does not cut the current sentence. It runs next, ahead of r2 and r3, and with its
  // own speaker id 10.
  EXPECT_EQ(speaker.speak("Priority.", 10, 1.0f, "en-us", true), "r4");
  rec->set(&Recorder::hold_play, false);
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 4; }));
  EXPECT_EQ(rec->played, (std::vector<std::string>{"First.", "Priority.", "Back one.", "Back two."}));
  EXPECT_EQ(rec->speakers, (std::vector<int32_t>{3, 10, 3, 3}));
  // The queue ran dry: the worker lowers the flag and forgets the sentence.
  ASSERT_TRUE(wait_until([&] { return !speaker.state().speaking; }));
  EXPECT_EQ(speaker.state().text, "");
}

TEST(SpeakerTest, EnginesGetTheirIdleMomentOnlyWhenNothingIsQueued) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  rec->hold_play = true;
  Speaker speaker = started(rec, dir / "render");
  // The idle moment right after loading comes before anything has been said, so it is recorded
  // with empty text.
  ASSERT_TRUE(rec->wait([&] { return rec->idle_after.size() == 1; }));
  // The job is split at full stops, so its two sentences play as separate entries.
  speaker.speak("First. Second.", 3, 1.0f, "en-us", false);
  ASSERT_TRUE(rec->wait([&] { return rec->playing == 1; }));
  speaker.speak("Queued.", 3, 1.0f, "en-us", false);
  rec->set(&Recorder::hold_play, false);
  // The second idle moment follows "Queued.", not "Second.", because a job was still waiting when
  // the first one ended.
  ASSERT_TRUE(rec->wait([&] { return rec->idle_after.size() == 2; }));
  EXPECT_EQ(rec->played, (std::vector<std::string>{"First.", "Second.", "Queued."}));
  auto rendered = speaker.render("Rendered.", 3, 1.0f, "en-us");
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  ASSERT_TRUE(rec->wait([&] { return rec->idle_after.size() == 3; }));
  // Not between sentences, nor between jobs while one waits.
  EXPECT_EQ(rec->idle_after, (std::vector<std::string>{"", "Queued.", "Rendered."}));
}

TEST(SpeakerTest, StopCutsPlaybackDropsTheRestAndIdsKeepCounting) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  rec->hold_play = true;
  Speaker speaker = started(rec, dir / "render");
  EXPECT_EQ(speaker.speak("One. Two.", 3, 1.0f, "en-us", true), "r1");
  EXPECT_EQ(speaker.speak("Queued.", 3, 1.0f, "en-us", false), "r2");
  // Playback of "One." is held, so both stops arrive mid-sentence while "Queued." is still
  // waiting.
  ASSERT_TRUE(rec->wait([&] { return rec->playing == 1; }));
  // What the service does for an interrupting request: stop, then speak at the front.
  speaker.stop();
  speaker.stop();  // twice is harmless
  EXPECT_EQ(speaker.speak("Instead.", 3, 1.0f, "en-us", true), "r3");
  rec->set(&Recorder::hold_play, false);
  // Once the worker is idle nothing more will play: the dropped job stays dropped.
  ASSERT_TRUE(wait_until([&] { return !speaker.state().speaking; }));
  // The fake tags a cut playback with " (stopped)". The second list shows that "Two." and the r2
  // job were never synthesized.
  EXPECT_EQ(rec->played, (std::vector<std::string>{"One. (stopped)", "Instead."}));
  EXPECT_EQ(rec->said, (std::vector<std::string>{"One.", "Instead."}));

  // A stop with nothing queued: the next sentence lowers the flag and plays in full.
  speaker.stop();
  // Ids keep counting through the stops, so this is r4 and not r1.
  EXPECT_EQ(speaker.speak("After.", 3, 1.0f, "en-us", false), "r4");
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 3; }));
  EXPECT_EQ(rec->played.back(), "After.");
}

TEST(SpeakerTest, StopDuringSynthesisPlaysNothingOfThatJob) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  // Holding synthesis means the stop lands while "Slow one." is still being made.
  rec->hold_say = true;
  Speaker speaker = started(rec, dir / "render");
  speaker.speak("Slow one. Slow two.", 3, 1.0f, "en-us", true);
  ASSERT_TRUE(rec->wait([&] { return rec->said.size() == 1; }));
  speaker.stop();
  // Releasing synthesis after the stop lets "Slow one." finish, but its audio is thrown away and
  // "Slow two." is never started.
  rec->set(&Recorder::hold_say, false);
  speaker.speak("Next.", 3, 1.0f, "en-us", true);
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 1; }));
  EXPECT_EQ(rec->played, (std::vector<std::string>{"Next."}));
  EXPECT_EQ(rec->said, (std::vector<std::string>{"Slow one.", "Next."}));
}

TEST(SpeakerTest, AFailingLanguageIsTriedAgainByEveryJobAndSentencesGoOn) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  Speaker speaker = started(rec, dir / "render");
  // "xx" fails to load in the fake. Each "xx" job tries the load again and gets no cached failure.
  speaker.speak("Nie.", 3, 1.0f, "xx", false);
  speaker.speak("Tak.", 3, 1.0f, "xx", false);
  speaker.speak("Dzien dobry.", 3, 1.0f, "pl", false);
  speaker.speak("Broken. Fine.", 3, 1.0f, "en-us", false);
  // Both "xx" jobs play nothing. "pl" loads and plays, and the English job adds no second "en-us"
  // load.
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 2; }));
  EXPECT_EQ(rec->loads, (std::vector<std::string>{"en-us", "xx", "xx", "pl"}));
  // A sentence the engine fails on is skipped; the job goes on with the next.
  EXPECT_EQ(rec->played, (std::vector<std::string>{"Dzien dobry.", "Fine."}));
}

TEST(SpeakerTest, AMissingSoundServerIsReportedOnceUntilSoundPlaysAgain) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  Speaker speaker = started(rec, dir / "render");
  // Capture starts before any error is set, so every sound output line lands in the captured text.
  testing::internal::CaptureStderr();
  rec->set(&Recorder::hold_play, false);
  {
    std::lock_guard lock(rec->mutex);
    // The worker thread reads play_error, so it is changed only under rec->mutex.
    rec->play_error = "Connection refused";
  }
  speaker.speak("One. Two. Three.", 3, 1.0f, "en-us", false);
  speaker.speak("Four.", 3, 1.0f, "en-us", false);
  // Four attempts are counted as played even though each one fails, and only one line is logged
  // for all of them.
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 4; }));
  {
    std::lock_guard lock(rec->mutex);
    rec->play_error.clear();
  }
  // One sentence that plays successfully resets the reported state, so the next failure is logged
  // again.
  speaker.speak("Back.", 3, 1.0f, "en-us", false);
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 5; }));
  {
    std::lock_guard lock(rec->mutex);
    rec->play_error = "Connection refused";
  }
  speaker.speak("Gone again.", 3, 1.0f, "en-us", false);
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 6; }));
  // The worker logs before it takes the next job: an idle speaker has logged everything.
  ASSERT_TRUE(wait_until([&] { return !speaker.state().speaking; }));
  const std::string line = "[quarn-voice] sound output: Connection refused (is PulseAudio running?)\n";
  std::string logged = testing::internal::GetCapturedStderr();
  // The engine's line may still have been on its way when the capture began.
  if (const std::string loaded = "[quarn-voice] speaker: kokoro en-us loaded\n"; logged.starts_with(loaded))
    logged.erase(0, loaded.size());
  // Two outages give exactly two lines: one for the four failures before "Back.", one for "Gone
  // again.".
  EXPECT_EQ(logged, line + line);
}

TEST(SpeakerTest, ARenderRunsBeforeQueuedSpeechAndWritesTheWav) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  rec->hold_play = true;
  // A 10 Hz rate makes the arithmetic readable: 3 samples plus 2 silent ones give 0.5 seconds.
  rec->rate = 10;  // 200 ms of silence is then 2 samples
  rec->sound = {0.5f, -0.25f, 1.5f};
  Speaker speaker = started(rec, dir / "render");
  speaker.speak("Playing.", 3, 1.0f, "en-us", true);
  speaker.speak("Waiting.", 3, 1.0f, "en-us", false);
  ASSERT_TRUE(rec->wait([&] { return rec->playing == 1; }));
  // The result starts out as an error, so a render thread that never assigns it fails the
  // has_value check.
  boost::system::result<speaker::Rendered, std::string> rendered(boost::system::in_place_error, "not yet");
  // A render asks whether its client is gone only while it waits, so after it has been queued.
  std::promise<void> waiting;
  std::thread render([&] {
    bool asked = false;
    // The callback answers whether the client is gone. Returning false keeps the render waiting,
    // and only the first call fulfills the promise.
    rendered = speaker.render("Hi.", 7, 1.0f, "en-us", [&] {
      if (!std::exchange(asked, true)) waiting.set_value();
      return false;
    });
  });
  // The stop must come only after the render is queued; otherwise the test would not prove that
  // stop leaves renders alone.
  const bool queued = waiting.get_future().wait_for(10s) == std::future_status::ready;
  speaker.stop();  // the render stays queued
  render.join();
  ASSERT_TRUE(queued);
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  // "Waiting." never reaches synthesis because stop dropped it, yet the render queued after it
  // still ran.
  EXPECT_EQ(rec->said, (std::vector<std::string>{"Playing.", "Hi."}));
  EXPECT_FLOAT_EQ(rendered->seconds, 0.5f);
  EXPECT_EQ(rendered->path.parent_path(), dir / "render");
  EXPECT_TRUE(rendered->path.filename().string().starts_with("render-"));
  // 0.5, -0.25, 1.5 (clamped), then two zero samples, as 16-bit PCM at 10 Hz.
  const std::string want(
      "RIFF\x2e\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x0a\0\0\0\x14\0\0\0\x02\0\x10\0data\x0a\0\0\0"
      "\xff\x3f\x01\xe0\xff\x7f\0\0\0\0",
      54);
  // The file is compared byte for byte against the expected 54-byte header and samples.
  EXPECT_EQ(common::read_file(rendered->path), want);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "render").c_str(), &st), 0);
  // The render folder is created as 0700 and each rendered file as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(rendered->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SpeakerTest, RenderFailuresComeBackAsText) {
  TempDir dir;
  common::test::write_text(dir / "file", "");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  struct Case {
    fs::path render_dir;
    std::string text;
    std::string error;
  } cases[] = {
      {dir / "r1", "Broken.", "tts: audio is null"},
      {dir / "file" / "r", "Fine.", "Not a directory"},
      {dir / "link", "Fine.", (dir / "link").string() + " is not a private folder of this user"},
  };
  // Each case gets a fresh Recorder and Speaker, so a failure in one case cannot affect the next.
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    Speaker speaker = started(rec, c.render_dir);
    auto got = speaker.render(c.text, 3, 1.0f, "en-us");
    ASSERT_FALSE(got.has_value()) << c.render_dir;
    EXPECT_EQ(got.error(), c.error);
  }
  auto rec = std::make_shared<Recorder>();
  Speaker speaker = started(rec, dir / "r2");
  // The language load failure comes back as the render's error text.
  EXPECT_EQ(speaker.render("Fine.", 3, 1.0f, "xx").error(), "missing file: model.onnx");
  // Failures to write the file are prefixed with "write" and the path, followed by the system
  // error text.
  EXPECT_EQ(speaker::write_wav(dir / "absent" / "x.wav", {}, 24000).error(),
            "write " + (dir / "absent" / "x.wav").string() + ": No such file or directory");
  fs::create_symlink(dir / "target.wav", dir / "linked.wav");
  // Writing through a symlink is refused, and nothing is created at the link's target.
  EXPECT_FALSE(speaker::write_wav(dir / "linked.wav", {}, 24000).has_value());
  EXPECT_FALSE(fs::exists(dir / "target.wav"));
}

TEST(SpeakerTest, RenderGivesUpOnAStuckEngine) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  Speaker speaker = started(rec, dir / "render", 200ms);
  // The hold is set only after started() returns, so loading is not held and only the render's
  // synthesis hangs.
  rec->set(&Recorder::hold_say, true);
  EXPECT_EQ(speaker.render("Stuck.", 3, 1.0f, "en-us").error(), "render timeout");
  rec->set(&Recorder::hold_say, false);  // the late result is dropped
  // The worker is still usable after a timed-out render, and the late audio never plays.
  speaker.speak("Later.", 3, 1.0f, "en-us", false);
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 1; }));
}

TEST(SpeakerTest, RendersGivenUpWhileQueuedLeaveTheQueue) {
  for (const bool times_out : {false, true}) {
    SCOPED_TRACE(times_out ? "timed out" : "client gone");
    TempDir dir;
    auto rec = std::make_shared<Recorder>();
    rec->hold_say = true;
    // With the short timeout, the renders give up by timing out; with the long one, they give up
    // because the client is gone.
    Speaker speaker = started(rec, dir / "render", times_out ? 200ms : 10s);
    ASSERT_TRUE(speaker.speak("Busy.", 3, 1.0f, "en-us", false));
    ASSERT_TRUE(rec->wait([&] { return rec->said.size() == 1; }));
    // A full queue of renders, each given up while the worker is busy.
    std::vector<std::future<boost::system::result<speaker::Rendered, std::string>>> renders;
    // Exactly kMaxQueue renders fill the queue while "Busy." holds the worker.
    for (size_t i = 0; i < speaker::kMaxQueue; ++i) {
      renders.push_back(std::async(std::launch::async, [&] {
        // The callback returns true only in the client-gone pass, which ends each render at once
        // with that error.
        return speaker.render("Never.", 3, 1.0f, "en-us", [&] { return !times_out; });
      }));
    }
    for (auto& render : renders)
      EXPECT_EQ(render.get().error(), times_out ? "render timeout" : "client gone");
    EXPECT_TRUE(speaker.speak("After.", 3, 1.0f, "en-us", false)) << "the queue has room again";
    rec->set(&Recorder::hold_say, false);
    ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 2; }));
    // None of the abandoned "Never." renders reached synthesis.
    EXPECT_EQ(rec->said_so_far(), (std::vector<std::string>{"Busy.", "After."}));
  }
}

TEST(SpeakerTest, ARenderWhoseSynthesisWorkerStopsIsAnsweredAndTheNextIsServed) {
  TempDir dir;
  const fs::path k = dir / "kokoro-multi-lang-v1_0";
  // Without the model folder, the test is skipped except under CI.
  if (auto missing = test::make_standin_kokoro(k)) VOICE_SKIP_OUTSIDE_CI(*missing);
  auto first_worker = std::make_shared<std::promise<int>>();
  speaker::Options options;
  // The loader starts a real synthesis worker and hands the pid of the first worker process out
  // through the promise.
  options.backend.load = [first_worker](
                             const fs::path& kokoro, int32_t threads,
                             const std::string& language) -> boost::system::result<Mouth, std::string> {
    synth_worker::Options watched;
    watched.stall_limit = 1s;  // loading and speaking use processor time all along
    auto engine = synth_worker::start(kokoro, threads, language, watched);
    if (!engine) return engine.error();
    first_worker->set_value(synth_worker::worker_pid(**engine));
    return Mouth(std::move(*engine));
  };
  Speaker speaker = Speaker::start(k, dir / "render", std::move(options));
  auto loaded = first_worker->get_future();
  // Loading a real model can take a long time, hence the 60 s wait.
  ASSERT_EQ(loaded.wait_for(60s), std::future_status::ready);
  const int stopped = loaded.get();
  // Stopping the child process makes the worker stop answering, which the stall limit then
  // detects.
  ASSERT_TRUE(test::stop_child(stopped));

  auto render =
      std::async(std::launch::async, [&] { return speaker.render("Hello there. Bye.", 3, 1.0f, "en-us"); });
  // state() is answered while the render waits.
  const SpeakingState meanwhile = speaker.state();  // answered while the render waits
  EXPECT_FALSE(meanwhile.speaking);
  const auto failed = render.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "tts: the synthesis worker stopped responding");
  // kill with signal 0 fails once the process is gone, which shows the worker was killed and
  // reaped.
  EXPECT_NE(::kill(stopped, 0), 0) << "the stopped worker is killed and reaped";
  // A failed render leaves no partial file behind.
  EXPECT_TRUE(fs::is_empty(dir / "render"));

  // The next render gets a newly started worker and succeeds.
  const auto rendered = speaker.render("Hello there. Bye.", 3, 1.0f, "en-us");
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  EXPECT_GT(rendered->seconds, 0.4f);  // two sentences, each followed by 200 ms of silence
  EXPECT_TRUE(fs::exists(rendered->path));
}

TEST(SpeakerTest, WithAFirstRunTheWorkerWaitsForTheModels) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  auto first_run =
      FirstRun::make({"/nonexistent/fetch", std::nullopt, std::nullopt, [] { return false; }}, false);
  Speaker speaker = Speaker::start_with_firstrun(
      first_run, dir / "render", [] { return std::optional<fs::path>(); }, fake_options(rec));
  EXPECT_EQ(speaker.model_state().state, firstrun::State::Missing);
  const auto missing = speaker.ensure_ready();
  ASSERT_TRUE(missing.has_value());
  // The fetch program does not exist: the download fails at once or is still starting.
  EXPECT_NE(missing->state, firstrun::State::Ready);
  // Nothing signals a worker that is not there: this gives a wrongly started one time to load.
  std::this_thread::sleep_for(50ms);
  // An empty load list after the pause shows that no worker started.
  EXPECT_TRUE(rec->loads.empty());

  // A ready FirstRun: the worker starts, and without a Kokoro folder nothing loads.
  auto ready = FirstRun::make({"/nonexistent/fetch", std::nullopt, std::nullopt, [] { return true; }}, true);
  Speaker later = Speaker::start_with_firstrun(
      ready, dir / "render", [] { return std::optional<fs::path>(); }, fake_options(rec));
  // A ready FirstRun makes ensure_ready return no value.
  EXPECT_FALSE(later.ensure_ready().has_value());
  // The worker runs, but with no model folder the render fails before any engine is loaded.
  EXPECT_EQ(later.render("Hi.", 3, 1.0f, "en-us").error(), "kokoro model directory not found");
  EXPECT_TRUE(rec->loads.empty());
}

}  // namespace
}  // namespace voice
