#include "voice/audio/pulse_out.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <pulse/error.h>
#include <pulse/simple.h>

#include "common/error.h"

namespace voice {
namespace {

using Clock = std::chrono::steady_clock;

common::Error pulse_error(int code) { return common::Error(pa_strerror(code)); }

class PulseOutput : public PcmOutput {
 public:
  PulseOutput(pa_simple* stream, uint32_t sample_rate) : stream_(stream), sample_rate_(sample_rate) {}
  ~PulseOutput() override { pa_simple_free(stream_); }
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  // 20 ms per write: the server's buffer holds 50 ms (see open_default_output), so a write
  // returns as soon as there is room and a stop is heard within about 70 ms.
  size_t period_frames() const override { return sample_rate_ / 50; }

  void write(std::span<const int16_t> frames) override {
    int code = 0;
    if (pa_simple_write(stream_, frames.data(), frames.size_bytes(), &code) < 0) throw pulse_error(code);
    drain_deadline_.reset();
  }

  bool drained() override {
    int code = 0;
    const pa_usec_t latency = pa_simple_get_latency(stream_, &code);
    if (latency == static_cast<pa_usec_t>(-1)) throw pulse_error(code);
    if (latency == 0) return true;
    // pa_simple_drain cannot be interrupted, so playback polls the latency instead. Should a
    // server never report zero, the sound has surely been played once the latency it reported
    // at the start of the wait has passed, with half a second to spare.
    const auto now = Clock::now();
    if (!drain_deadline_)
      drain_deadline_ = now + std::chrono::microseconds(latency) + std::chrono::milliseconds(500);
    return now >= *drain_deadline_;
  }

  void stop() override {
    int code = 0;
    if (pa_simple_flush(stream_, &code) < 0) throw pulse_error(code);
  }

 private:
  pa_simple* stream_;
  uint32_t sample_rate_;
  std::optional<Clock::time_point> drain_deadline_;
};

}  // namespace

std::unique_ptr<PcmOutput> open_default_output(uint32_t sample_rate, std::chrono::milliseconds connect_time) {
  const pa_sample_spec format{PA_SAMPLE_S16LE, sample_rate, 1};
  const uint32_t bytes_per_ms = sample_rate * 2 / 1000;
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = 50 * bytes_per_ms;
  // Playback starts with the first write: with a prebuffer, a sentence shorter than it would
  // wait for pa_simple_drain, which cannot be stopped.
  attr.prebuf = 0;
  attr.minreq = 10 * bytes_per_ms;
  attr.fragsize = static_cast<uint32_t>(-1);

  // pa_simple_new has no time-out of its own, and a server that accepts the connection but never
  // answers holds it for half a minute. So it runs on a thread of its own; a caller that gives up
  // leaves the stream to that thread, which frees it. One such connect at a time is enough.
  struct Opening {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false, abandoned = false;
    pa_simple* stream = nullptr;
    int code = 0;
  };
  static std::atomic<bool> stuck{false};
  if (stuck.load()) throw common::Error("the sound server is not answering");
  auto opening = std::make_shared<Opening>();
  try {
    std::thread([opening, format, attr] {
      int code = 0;
      pa_simple* stream = pa_simple_new(nullptr, "quarn-voice", PA_STREAM_PLAYBACK, nullptr, "speech",
                                        &format, nullptr, &attr, &code);
      std::lock_guard lock(opening->mutex);
      if (opening->abandoned) {
        if (stream != nullptr) pa_simple_free(stream);
        stuck.store(false);
        return;
      }
      opening->stream = stream;
      opening->code = code;
      opening->done = true;
      opening->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    throw common::Error(std::string("sound output thread: ") + e.what());
  }
  std::unique_lock lock(opening->mutex);
  if (!opening->done_cv.wait_for(lock, connect_time, [&] { return opening->done; })) {
    opening->abandoned = true;
    stuck.store(true);
    throw common::Error(fmt::format("the sound server did not answer within {} ms", connect_time.count()));
  }
  if (opening->stream == nullptr) throw pulse_error(opening->code);
  return std::make_unique<PulseOutput>(opening->stream, sample_rate);
}

}  // namespace voice
