#include "voice/audio/pulse_out.h"

#include <gtest/gtest.h>

#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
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

constexpr size_t kBlock = 320;  // 20 ms

bool loud(const int16_t* block) {
  double energy = 0;
  for (size_t i = 0; i < kBlock; ++i) energy += static_cast<double>(block[i]) * block[i];
  return std::sqrt(energy / kBlock) > 1000;
}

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
      int16_t block[kBlock];
      int err = 0;
      while (!done_ && pa_simple_read(stream_, block, sizeof block, &err) >= 0) {
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), block, block + kBlock);
        if (loud(block)) {
          ++loud_;
          quiet_after_loud_ = 0;
        } else if (loud_ > 0) {
          ++quiet_after_loud_;
        }
        recorded_.notify_all();
      }
    });
  }
  ~MonitorRecorder() { finish(); }
  bool ok() const { return stream_ != nullptr; }

  /// Waits until the monitor delivers sound (of silence, usually): what plays from now on is heard.
  bool wait_recording() {
    return wait([&] { return !samples_.empty(); });
  }
  /// Waits until `blocks` loud blocks have been heard.
  bool wait_loud(int blocks) {
    return wait([&] { return loud_ >= blocks; });
  }
  /// Waits until sound was heard and has been followed by 200 ms of quiet: the end of what
  /// was played has come through the monitor.
  bool wait_sound_ended() {
    return wait([&] { return quiet_after_loud_ >= 10; });
  }

  /// Stops recording and returns how many 20 ms blocks carried sound.
  int loud_blocks() {
    finish();
    int count = 0;
    for (size_t at = 0; at + kBlock <= samples_.size(); at += kBlock) count += loud(&samples_[at]);
    return count;
  }

 private:
  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex_);
    return recorded_.wait_for(lock, 10s, pred);
  }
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
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::vector<int16_t> samples_;
  int loud_ = 0;              // loud blocks so far
  int quiet_after_loud_ = 0;  // quiet blocks since the last loud one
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
  ASSERT_TRUE(recorder.wait_recording());
  std::atomic<bool> stop = false;
  const auto played = mouth::play(tone(1.0), kRate, stop);
  ASSERT_TRUE(played.has_value()) << played.error();
  ASSERT_TRUE(recorder.wait_sound_ended());
  // One second of tone is 50 blocks; a block may straddle an edge.
  EXPECT_NEAR(recorder.loud_blocks(), 50, 3);
}

TEST(PulseOutTest, StopFlagCutsPlaybackShort) {
  MonitorRecorder recorder;
  REQUIRE_SOUND_SERVER(recorder);
  ASSERT_TRUE(recorder.wait_recording());
  std::atomic<bool> stop = false;
  // The flag goes up once 200 ms of the tone have been heard.
  std::thread raiser([&] {
    EXPECT_TRUE(recorder.wait_loud(10));
    stop = true;
  });
  const auto started = Clock::now();
  const auto played = mouth::play(tone(4.0), kRate, stop);
  const auto took = Clock::now() - started;
  raiser.join();
  ASSERT_TRUE(played.has_value()) << played.error();
  ASSERT_TRUE(recorder.wait_sound_ended());
  EXPECT_LT(took, 3s) << "four seconds of sound were cut short";
  const int loud = recorder.loud_blocks();
  EXPECT_GE(loud, 10);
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
