#include "voice/audio/pulse_out.h"

#include <gtest/gtest.h>

#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include "common/error.h"
#include "common/testing/temp_dir.h"
#include "common/unique_fd.h"
#include "voice/speech/mouth.h"
#include "voice/testing/support.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 16000;

/// Records the default sink's monitor on a thread of its own: what was really played.
class MonitorRecorder {
 public:
  MonitorRecorder() {
    const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attr{static_cast<uint32_t>(-1), 0, 0, 0, 640};
    int code = 0;
    stream_ = pa_simple_new(nullptr, "voice_tests", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "monitor", &format,
                            nullptr, &attr, &code);
    if (stream_ == nullptr) return;
    thread_ = std::thread([this] {
      int16_t block[320];
      int err = 0;
      while (!done_ && pa_simple_read(stream_, block, sizeof block, &err) >= 0)
        samples_.insert(samples_.end(), block, block + 320);
    });
  }
  ~MonitorRecorder() { finish(); }
  bool ok() const { return stream_ != nullptr; }

  /// Stops recording and returns how many 20 ms blocks carried sound.
  int loud_blocks() {
    finish();
    int loud = 0;
    for (size_t at = 0; at + 320 <= samples_.size(); at += 320) {
      double energy = 0;
      for (size_t i = at; i < at + 320; ++i) energy += static_cast<double>(samples_[i]) * samples_[i];
      if (std::sqrt(energy / 320) > 1000) ++loud;
    }
    return loud;
  }

 private:
  void finish() {
    if (stream_ == nullptr) return;
    done_ = true;
    if (thread_.joinable()) thread_.join();
    pa_simple_free(stream_);
    stream_ = nullptr;
  }
  pa_simple* stream_ = nullptr;
  std::thread thread_;
  std::atomic<bool> done_ = false;
  std::vector<int16_t> samples_;
};

std::vector<float> tone(double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / kRate));
  return out;
}

/// Skips outside CI when no sound server runs; in CI the server is part of the setup.
#define REQUIRE_SOUND_SERVER(recorder) \
  if (!(recorder).ok())                \
  VOICE_SKIP_OUTSIDE_CI("no PulseAudio server with a default sink: scripts/start-sound-server starts one")

TEST(PulseOutTest, PlaysToTheEnd) {
  MonitorRecorder recorder;
  REQUIRE_SOUND_SERVER(recorder);
  std::this_thread::sleep_for(100ms);
  std::atomic<bool> stop = false;
  const auto played = mouth::play(tone(1.0), kRate, stop);
  ASSERT_TRUE(played.has_value()) << played.error();
  std::this_thread::sleep_for(200ms);
  // One second of tone is 50 blocks; a block may straddle an edge.
  EXPECT_NEAR(recorder.loud_blocks(), 50, 3);
}

TEST(PulseOutTest, StopFlagCutsPlaybackShort) {
  MonitorRecorder recorder;
  REQUIRE_SOUND_SERVER(recorder);
  std::atomic<bool> stop = false;
  std::thread raiser([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const auto started = Clock::now();
  const auto played = mouth::play(tone(4.0), kRate, stop);
  const auto took = Clock::now() - started;
  raiser.join();
  ASSERT_TRUE(played.has_value()) << played.error();
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(took, 2s) << "four seconds of sound were cut short";
  const int loud = recorder.loud_blocks();
  EXPECT_GT(loud, 5);
  EXPECT_LT(loud, 60);
}

TEST(PulseOutTest, AnUnplayableRateIsAnError) {
  MonitorRecorder recorder;
  REQUIRE_SOUND_SERVER(recorder);
  EXPECT_THROW(open_default_output(0), common::Error);
}

TEST(SoundServerTest, AnAbsentOrHungServerFailsTheOpenQuickly) {
  common::test::TempDir dir;
  // A server that takes the connection and never says a word.
  const fs::path hung = dir / "hung";
  common::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, hung.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  struct Case {
    std::string server, error;
  } cases[] = {
      {"unix:" + (dir / "absent").string(), "Connection refused"},
      {"unix:" + hung.string(), "the sound server did not answer within 300 ms"},
  };
  for (const auto& c : cases) {
    common::test::ScopedEnv server("PULSE_SERVER", c.server.c_str());
    auto result = std::make_shared<std::promise<std::string>>();
    std::thread([result] {
      try {
        open_default_output(kRate, 300ms);
        result->set_value("opened");
      } catch (const common::Error& e) {
        result->set_value(e.message());
      }
    }).detach();
    auto answer = result->get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << c.server;
    EXPECT_EQ(answer.get(), c.error);
  }
}

}  // namespace
}  // namespace voice
