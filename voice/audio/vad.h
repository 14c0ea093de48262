#pragma once
// Level detection and the speech gate: the frame level in dBFS, the energy detector that turns
// levels into speech-start and speech-end events, and the Silero gate that says whether a sound
// is a human voice at all.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace voice {

namespace vad {

/// The level of `frame` in dBFS against a full scale of 32767; -100 for an empty or silent frame.
float rms_dbfs(std::span<const int16_t> frame);

/// The mode `VoiceGate::load` tries a Silero model in first, in a process of its own (see
/// sherpa::loads_apart): `quarn-voice --try-voice-gate FILE`. Exit code 0 when the library took
/// the model, 1 when it refused it, 2 for usage.
inline constexpr std::string_view kTryFlag = "--try-voice-gate";
int run_try(const std::vector<std::string>& args);

}  // namespace vad

/// What one frame did to the energy detector.
enum class VadEvent { None, SpeechStart, SpeechEnd };

/// Turns frame levels into speech events with hysteresis: speech starts after `start_frames`
/// consecutive loud frames while the gate is open, and ends after `end_frames` consecutive frames
/// that are quiet or gated. A plain value used by the conversation loop's thread only.
class EnergyVad {
 public:
  EnergyVad(uint32_t start_frames, uint32_t end_frames, float threshold_dbfs);

  /// One step. `gate_open` is the speech gate's answer for the same frame (true without a gate).
  /// The level is measured only while the gate is open.
  VadEvent push_gated(std::span<const int16_t> frame, bool gate_open);

  /// Back to the start: both runs at 0, not in speech. The threshold is kept.
  void reset();

  bool in_speech() const { return in_speech_; }

  /// A frame is loud when its level is strictly above this; the loop sets it before every step.
  float threshold = -40.0f;

 private:
  uint32_t start_frames_;
  uint32_t end_frames_;
  uint32_t loud_run_ = 0;
  uint32_t quiet_run_ = 0;
  bool in_speech_ = false;
};

/// Says whether the frames so far are a human voice, with sherpa-onnx's Silero detector. Used by
/// the conversation loop's thread only; moving it moves the detector.
class VoiceGate {
 public:
  /// The detector as the gate uses it: one 512-sample window in, its current speech state out.
  /// `load` makes the Silero one; tests pass their own.
  class Detector {
   public:
    virtual ~Detector() = default;
    virtual bool accept_window(std::span<const float> window) = 0;
  };

  /// Samples per detector window (32 ms at 16 kHz).
  static constexpr size_t kWindow = 512;

  explicit VoiceGate(std::unique_ptr<Detector> detector);
  VoiceGate(VoiceGate&&) noexcept;
  VoiceGate& operator=(VoiceGate&&) noexcept;
  ~VoiceGate();

  /// Loads `models`/silero_vad.onnx while holding ORT_LOCK. The error names what failed; a model
  /// file that crashes the library is caught in a process of its own and reported, never fatal here.
  static boost::system::result<VoiceGate, std::string> load(const std::filesystem::path& models);

  /// Adds the frame and runs every whole window now pending. Returns the decision of the last
  /// window run so far (false before the first).
  bool voice(std::span<const int16_t> frame);

 private:
  std::unique_ptr<Detector> detector_;
  std::vector<float> pending_;
  bool last_ = false;
};

}  // namespace voice
