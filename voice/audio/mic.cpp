/*
 * Captures 16 kHz mono 16-bit audio from PulseAudio as 20 ms frames. A detached capture thread
 * runs a PulseRecord, cuts the bytes it reads into frames with FrameAssembler and pushes them into
 * a bounded FrameChannel. The Mic holds the other end of that channel and a shared stop flag.
 * open_pulse blocks on a promise until the thread reports that the stream started, or why it
 * failed. Supervisors reopen a Mic after each failed open or ended stream, either forwarding
 * microphone frames or filling an EchoReference with the newest loopback frames.
 */
#include "voice/audio/mic.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "voice/control/log.h"

namespace voice {

void FrameAssembler::append(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void FrameAssembler::append_silence(size_t bytes) { bytes_.insert(bytes_.end(), bytes, 0); }

std::optional<Frame> FrameAssembler::take() {
  if (bytes_.size() < kFrameBytes) return std::nullopt;
  Frame frame;
  for (size_t i = 0; i < kFrameSamples; ++i)
    frame[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes_[2 * i] | bytes_[2 * i + 1] << 8));
  // Only the consumed 640 bytes are removed; a remainder of, say, 3 bytes waits for the next
  // append.
  bytes_.erase(bytes_.begin(), bytes_.begin() + kFrameBytes);
  return frame;
}

bool FrameChannel::send(const Frame& frame) {
  std::unique_lock lock(mutex_);
  // The predicate is rechecked after each wake; closing the receiver releases a sender blocked on
  // a full queue.
  changed_.wait(lock, [&] { return receiver_closed_ || frames_.size() < capacity_; });
  // Checked after the wait, so a send after close_receiver fails even when the queue has room.
  if (receiver_closed_) return false;
  frames_.push_back(frame);
  // Uses notify_all because the one condition variable serves both waiting senders and waiting
  // receivers.
  changed_.notify_all();
  return true;
}

std::optional<Frame> FrameChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sender_closed_ || !frames_.empty(); });
  // Tests emptiness rather than sender_closed_, so frames queued before close_sender are still
  // delivered and only a drained queue reports the end.
  if (frames_.empty()) return std::nullopt;
  Frame frame = frames_.front();
  frames_.pop_front();
  changed_.notify_all();
  return frame;
}

void FrameChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_closed_ = true;
  changed_.notify_all();
}

void FrameChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  // Queued frames are discarded, which also wakes and fails any sender waiting for room.
  frames_.clear();
  changed_.notify_all();
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A microphone that delivers nothing for this long is taken as gone.
constexpr auto kNoDataLimit = 3s;
// Connecting to the sound server and starting the stream.
constexpr auto kStartLimit = 5s;

/// One PulseAudio record stream on a main loop owned by the capture thread; only that thread
/// touches it.
class PulseRecord {
 public:
  // pa_mainloop_new may return null; start reports that case instead of the constructor.
  PulseRecord() : loop_(pa_mainloop_new()) {}
  // Tears down in reverse order of creation (stream, then context, then main loop), each only if
  // it was created.
  ~PulseRecord() {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  PulseRecord(const PulseRecord&) = delete;
  PulseRecord& operator=(const PulseRecord&) = delete;

  /// Connects and starts recording; an error text otherwise.
  std::optional<std::string> start(bool loopback, const char* device) {
    if (loop_ == nullptr) return "pulse: cannot create a main loop";
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "quarn-voice");
    if (context_ == nullptr) return "pulse: cannot create a context";
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return context_error();
    // One deadline covers both the context connection and the stream start, so the whole start
    // takes at most about 5 s plus one 100 ms iteration.
    const auto deadline = Clock::now() + kStartLimit;
    while (true) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return context_error();
      if (Clock::now() > deadline) return "pulse: timed out connecting to the sound server";
      if (!iterate(100ms)) return "pulse: main loop failed";
    }
    // Matches Frame: signed 16-bit little-endian, 16000 Hz, one channel.
    const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
    stream_ = pa_stream_new(context_, loopback ? "speaker reference" : "microphone", &format, nullptr);
    if (stream_ == nullptr) return context_error();
    // Fragments of one frame keep the delay to the reader at about 20 ms.
    pa_buffer_attr attr;
    // A value of -1 leaves that buffer field to the server; only fragsize is chosen here.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = kFrameBytes;
    // A null device means the server's default source; for loopback, the default sink's monitor is
    // named instead.
    if (device == nullptr && loopback) device = "@DEFAULT_MONITOR@";
    if (pa_stream_connect_record(stream_, device, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return context_error();
    while (true) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return std::nullopt;
      if (!PA_STREAM_IS_GOOD(state)) return context_error();
      if (Clock::now() > deadline) return "pulse: timed out starting the record stream";
      if (!iterate(100ms)) return "pulse: main loop failed";
    }
  }

  /// Waits up to `wait` for data and appends what arrived. False once the stream has failed.
  bool read(FrameAssembler& into, std::chrono::milliseconds wait, bool& got_data) {
    got_data = false;
    // Iterating runs the loop's callbacks, so state changes show up before the ready check below.
    if (!iterate(wait)) return false;
    if (pa_context_get_state(context_) != PA_CONTEXT_READY || pa_stream_get_state(stream_) != PA_STREAM_READY)
      return false;
    // Drains everything readable in one call, so data does not pile up between 100 ms waits.
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return false;
      // Zero bytes means nothing is buffered, so stop without dropping.
      if (bytes == 0) break;
      // A hole in the stream (no data pointer) is silence of its length.
      if (data == nullptr)
        into.append_silence(bytes);
      else
        into.append(std::span(static_cast<const uint8_t*>(data), bytes));
      got_data = true;
      // Each peeked fragment must be dropped before the next peek.
      if (pa_stream_drop(stream_) < 0) return false;
    }
    return true;
  }

 private:
  bool iterate(std::chrono::milliseconds wait) {
    // pa_mainloop_prepare takes its timeout in microseconds: 100 ms becomes 100000.
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::chrono::microseconds(wait).count())) < 0)
      return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  std::string context_error() const {
    return fmt::format("pulse: {}",
                       pa_strerror(context_ != nullptr ? pa_context_errno(context_) : PA_ERR_UNKNOWN));
  }

  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
};

void capture_thread(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<FrameChannel> channel,
                    std::promise<std::optional<std::string>> ready, bool loopback,
                    std::optional<std::string> device) {
  {
    PulseRecord record;
    // The device text lives in this thread's own optional, so the pointer stays valid throughout
    // start.
    if (auto error = record.start(loopback, device ? device->c_str() : nullptr)) {
      ready.set_value(std::move(error));
      // Closing the sending end lets any receiver see the end of the stream.
      channel->close_sender();
      return;
    }
    ready.set_value(std::nullopt);
    FrameAssembler assembler;
    auto last_data = Clock::now();
    // Checked once per read, so a raised stop ends the thread after at most about 100 ms plus any
    // blocked send.
    while (!*stop) {
      bool got_data = false;
      if (!record.read(assembler, 100ms, got_data)) break;
      const auto now = Clock::now();
      if (got_data) last_data = now;
      bool receiver_gone = false;
      // Every whole frame is sent before the next read; send blocks while the 64-frame channel is
      // full.
      while (auto frame = assembler.take()) {
        if (!channel->send(*frame)) {
          receiver_gone = true;
          break;
        }
      }
      if (receiver_gone) break;
      // A monitor is exempt because an idle output may deliver nothing, while a microphone silent
      // for over 3 s is treated as gone.
      if (!loopback && now - last_data > kNoDataLimit) break;
    }
  }
  // The block above destroys PulseRecord first, so the stream is disconnected before the receiver
  // sees the end.
  channel->close_sender();
}

}  // namespace

boost::system::result<Mic, std::string> Mic::open_capture() { return open_pulse(false); }

boost::system::result<Mic, std::string> Mic::open_loopback() { return open_pulse(true); }

boost::system::result<Mic, std::string> Mic::open_pulse(bool loopback, const char* device) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto channel = std::make_shared<FrameChannel>(kChannelFrames);
  std::promise<std::optional<std::string>> ready;
  std::future<std::optional<std::string>> answer = ready.get_future();
  try {
    // The thread gets its own copies of the shared pointers and the device text, so it can outlive
    // both this call and the Mic.
    std::thread(capture_thread, stop, channel, std::move(ready), loopback,
                device != nullptr ? std::optional<std::string>(device) : std::nullopt)
        .detach();
  } catch (const std::system_error& e) {
    return fmt::format("capture thread: {}", e.what());
  }
  try {
    // get blocks until the thread sets the promise; a non-empty value is the start error.
    if (auto error = answer.get()) return std::move(*error);
  } catch (const std::future_error&) {
    // get throws future_error when the promise is destroyed without a value.
    return std::string("capture thread exited during init");
  }
  return Mic(std::move(channel), std::move(stop));
}

Mic::Mic(std::shared_ptr<FrameChannel> channel, std::shared_ptr<std::atomic<bool>> stop)
    : channel_(std::move(channel)), stop_(std::move(stop)) {}

Mic& Mic::operator=(Mic&& other) noexcept {
  if (this != &other) {
    // Closes this Mic's own stream first, so its capture thread is told to stop before the handles
    // are replaced.
    close();
    channel_ = std::move(other.channel_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

Mic::~Mic() { close(); }

void Mic::close() {
  // A moved-from Mic has null handles, so closing it does nothing.
  if (stop_ != nullptr) *stop_ = true;
  if (channel_ != nullptr) channel_->close_receiver();
}

std::optional<Frame> Mic::next_frame() { return channel_->receive(); }

void EchoReference::push(const Frame& frame) {
  std::lock_guard lock(mutex_);
  frames_.push_back(frame);
  while (frames_.size() > kMaxFrames) frames_.pop_front();
}

std::optional<Frame> EchoReference::take() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  Frame frame = frames_.front();
  frames_.pop_front();
  return frame;
}

size_t EchoReference::size() {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

CaptureSupervisor CaptureSupervisor::with(Opener open) {
  return CaptureSupervisor{std::move(open),
                           [](std::chrono::milliseconds wait) {
                             std::this_thread::sleep_for(wait);
                             return true;
                           },
                           [](std::string_view line) { voice::log(line); }};
}

void CaptureSupervisor::keep_open(std::string_view error_prefix, std::string_view open_line,
                                  const std::function<bool(Mic&)>& use) const {
  for (bool first = true;; first = false) {
    // There is no pause before the first open, and a false pause ends the supervisor without
    // another attempt.
    if (!first && !pause(kRetry)) return;
    auto mic = open();
    if (!mic) {
      log(fmt::format("{}: {}", error_prefix, mic.error()));
      // A failed open falls through to the pause at the loop head and then retries.
      continue;
    }
    log(open_line);
    // The Mic is destroyed at the end of each pass, raising its stop flag, before the next pause
    // and open.
    if (!use(*mic)) return;
  }
}

void CaptureSupervisor::run_microphone(const std::function<bool(const Frame&)>& forward) const {
  keep_open("microphone error", "microphone open", [&](Mic& mic) {
    while (auto frame = mic.next_frame()) {
      // Returning false ends keep_open, and the Mic dropped with it stops its capture thread.
      if (!forward(*frame)) return false;
    }
    log("microphone closed, reopening");
    // The stream ended on its own, so the supervisor pauses and then reopens.
    return true;
  });
}

void CaptureSupervisor::run_loopback(EchoReference& reference) const {
  keep_open("speaker reference error", "speaker reference open (pulse monitor)", [&](Mic& mic) {
    while (auto frame = mic.next_frame()) reference.push(*frame);
    // Always asks for a reopen, so only a false pause ends the loopback supervisor.
    return true;
  });
}

}  // namespace voice
