#pragma once
// Echo cancellation: removes the computer's own playback from the microphone signal.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "voice/audio/mic.h"

namespace voice {

/// One WebRTC audio processor (16 kHz mono both ways) with its echo canceller, high-pass filter
/// and moderate noise suppression. Its adaptive state lives as long as the object. Used by the
/// conversation loop's thread only; moving it moves the processor.
class Aec {
 public:
  /// Samples per processing block (10 ms).
  static constexpr size_t kBlock = 160;

  Aec();
  Aec(Aec&&) noexcept;
  Aec& operator=(Aec&&) noexcept;
  ~Aec();

  /// The capture frame with the echo of `render` removed. Both must have the same length, a
  /// non-zero multiple of 160, else the error is "frame size". Each 10 ms block of the reference
  /// goes in strictly before its capture block; a processor error names the step and its code, and
  /// the remaining blocks are not processed.
  boost::system::result<std::vector<int16_t>, std::string> process(std::span<const int16_t> capture,
                                                                   std::span<const int16_t> render);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The conversation loop's echo canceller for a speaker path of unknown delay. One Aec removes
/// echo that comes 20 to 120 ms after its reference, not echo that comes before it; between the
/// speaker's output as the loopback stream delivers it and its echo in the microphone, sound server
/// buffers, loopback modules and wireless speakers put anything from a little less than nothing
/// to 300 ms. So the microphone is held back by 60 ms, and four cancellers run side by side on each
/// microphone frame, given the reference held back by 0, 80, 160 and 240 ms: together they reach
/// echo from 40 ms before to 300 ms after its reference arrives. Each frame comes out of the one
/// that left the least of it. That costs four times the processing of one Aec (about 0.5 ms of a
/// 20 ms frame).
///
/// The reference frames are given as the loopback stream delivers them and used one per
/// microphone frame: the stream's start, stalls and bursts must not move the reference against its
/// echo. Frames that stay queued are dropped, and so are frames that come after their turn.
/// Used by the conversation loop's thread only.
class EchoCanceller {
 public:
  /// How far each canceller's reference is held back, in frames.
  static constexpr std::array<size_t, 4> kHoldFrames = {0, 4, 8, 12};
  /// How far the microphone is held back, in frames: what comes out of `process` went in this
  /// many calls earlier.
  static constexpr size_t kMicFrames = 3;
  /// The queued reference is checked over this many microphone frames (1 s); frames beyond the
  /// spare one that stayed queued throughout are dropped.
  static constexpr size_t kResyncFrames = 50;
  static constexpr size_t kSpareFrames = 1;

  /// Appends one frame of the speaker's output, in the order the loopback stream delivered them.
  /// At most EchoReference::kMaxFrames wait; past that the oldest is dropped.
  void add_reference(const Frame& frame);
  /// Forgets the reference frames that wait (listening switched off: they would be stale).
  void drop_reference();
  /// Reference frames waiting for their microphone frame.
  size_t queued() const { return waiting_.size(); }
  /// The reference frame given with the last microphone frame, before any hold.
  const Frame& reference() const { return given_.back(); }

  /// The microphone frame given kMicFrames calls earlier (silence at first), with the echo of the
  /// speaker removed; the oldest waiting reference frame goes in (silence when none waits). A
  /// processor error is as Aec::process gives it.
  boost::system::result<Frame, std::string> process(const Frame& mic);

 private:
  /// The reference frame due with this microphone frame; keeps the queue in step.
  Frame next_reference();

  std::array<Aec, kHoldFrames.size()> cancellers_;
  std::deque<Frame> waiting_;
  /// The reference frames given to the cancellers, newest last: the longest hold plus one.
  std::deque<Frame> given_ = std::deque<Frame>(kHoldFrames.back() + 1, Frame{});
  std::deque<Frame> mics_ = std::deque<Frame>(kMicFrames, Frame{});
  /// Reference frames that were missing when due and have not come since.
  size_t missed_ = 0;
  /// Microphone frames so far in this second, and the fewest reference frames left waiting.
  size_t frames_ = 0;
  size_t least_waiting_ = SIZE_MAX;
};

}  // namespace voice
