#pragma once
// Echo cancellation: removes the computer's own playback from the microphone signal.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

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

}  // namespace voice
