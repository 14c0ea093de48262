#pragma once
// Sound output: the narrow interface playback writes to, and its PulseAudio implementation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace voice {

/// One playback stream of 16-bit mono frames, driven by `mouth::play` on a single thread.
/// Every method throws common::Error carrying the sound server's error text.
class PcmOutput {
 public:
  virtual ~PcmOutput() = default;
  /// Frames one write should carry: a stop raised between writes is heard within about this long.
  virtual size_t period_frames() const = 0;
  /// Queues frames for playback, blocking while the device buffer is full.
  virtual void write(std::span<const int16_t> frames) = 0;
  /// True once every frame written so far has been played.
  virtual bool drained() = 0;
  /// Ends playback at once, dropping what has not been played yet.
  virtual void stop() = 0;
};

/// Opens a playback stream at `sample_rate` on the PulseAudio server's default sink.
/// Throws common::Error when the server cannot be reached or refuses the format, or has not
/// answered within `connect_time`.
std::unique_ptr<PcmOutput> open_default_output(
    uint32_t sample_rate, std::chrono::milliseconds connect_time = std::chrono::seconds(2));

}  // namespace voice
