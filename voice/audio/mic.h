#pragma once
// Audio capture: 20 ms frames of 16 kHz mono 16-bit audio from the microphone or from what the
// computer itself plays, and the two supervisor threads of conversation mode that keep those
// streams open.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace voice {

/// Samples per frame: 20 ms at 16 kHz.
inline constexpr size_t kFrameSamples = 320;
inline constexpr size_t kFrameBytes = kFrameSamples * 2;
using Frame = std::array<int16_t, kFrameSamples>;

/// Cuts a stream of little-endian 16-bit bytes into whole frames. Bytes that do not fill a frame
/// wait for the next packet; no partial frame ever comes out.
class FrameAssembler {
 public:
  void append(std::span<const uint8_t> bytes);
  /// A silent packet of `bytes` bytes (the device delivered a gap): zeros of that length.
  void append_silence(size_t bytes);
  /// The next whole frame, or nothing while fewer than 640 bytes wait.
  std::optional<Frame> take();

 private:
  std::deque<uint8_t> bytes_;
};

/// The bounded queue between a capture thread and its Mic. Either end may close it.
class FrameChannel {
 public:
  explicit FrameChannel(size_t capacity) : capacity_(capacity) {}

  /// Blocks while the queue is full. False, and nothing queued, once the receiver has closed.
  bool send(const Frame& frame);
  /// Blocks until a frame arrives; nothing once the sender has closed and the queue is empty.
  std::optional<Frame> receive();
  void close_sender();
  void close_receiver();

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Frame> frames_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

/// One open capture stream. Its capture thread is detached and talks to it only through the frame
/// channel (64 frames, 1.28 s) and the stop flag; dropping the Mic raises the flag and closes the
/// receiving end, and the thread then ends by itself.
class Mic {
 public:
  static constexpr size_t kChannelFrames = 64;

  /// The default microphone (the sound server's default source).
  static boost::system::result<Mic, std::string> open_capture();
  /// What the default output device plays (the monitor of the server's default sink).
  static boost::system::result<Mic, std::string> open_loopback();
  /// A PulseAudio record stream in the frame format, on `device` or the default for the kind.
  /// Blocks until the stream runs or fails; the error is the sound server's text. Without data
  /// for 3 s a microphone stream ends (a monitor stream waits: a silent output may send nothing).
  static boost::system::result<Mic, std::string> open_pulse(bool loopback, const char* device = nullptr);

  /// A Mic over a channel that something else fills: for tests and other sources.
  Mic(std::shared_ptr<FrameChannel> channel, std::shared_ptr<std::atomic<bool>> stop);
  Mic(Mic&&) noexcept = default;
  Mic& operator=(Mic&&) noexcept;
  ~Mic();

  /// The next frame, blocking; nothing once the capture thread has ended.
  std::optional<Frame> next_frame();

 private:
  void close();
  std::shared_ptr<FrameChannel> channel_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

/// The most recent frames of the computer's own output, shared by the loopback thread (which
/// appends) and the conversation loop (which takes from the front). Holds at most 25 (500 ms).
class EchoReference {
 public:
  static constexpr size_t kMaxFrames = 25;
  void push(const Frame& frame);
  std::optional<Frame> take();
  size_t size();

 private:
  std::mutex mutex_;
  std::deque<Frame> frames_;
};

/// What a supervisor thread needs from the world: a way to open its stream, a pause between
/// attempts (returning false ends the supervisor; the program's pause only sleeps and returns
/// true) and the log line.
struct CaptureSupervisor {
  using Opener = std::function<boost::system::result<Mic, std::string>()>;
  Opener open;
  std::function<bool(std::chrono::milliseconds)> pause;
  std::function<void(std::string_view)> log;

  /// The pause between attempts.
  static constexpr std::chrono::milliseconds kRetry{2000};

  /// The program's supervisor over `open`: sleeps for the pause and logs through voice::log.
  static CaptureSupervisor with(Opener open);

  /// The microphone thread: opens the microphone and hands every frame to `forward`, reopening
  /// 2 s after a failed open or a closed stream. Ends when `forward` returns false (the
  /// conversation loop is gone).
  void run_microphone(const std::function<bool(const Frame&)>& forward) const;

  /// The loopback thread: keeps the newest frames of the output in `reference`, reopening 2 s
  /// after a failed open or a closed stream. In the program it never ends.
  void run_loopback(EchoReference& reference) const;

 private:
  /// Opens the stream, logging "<error_prefix>: <error>" or `open_line`, and hands it to `use`;
  /// again after each pause until `use` returns false or the pause ends the supervisor.
  void keep_open(std::string_view error_prefix, std::string_view open_line,
                 const std::function<bool(Mic&)>& use) const;
};

}  // namespace voice
