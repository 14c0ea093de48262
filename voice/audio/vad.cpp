/*
 * Level measurement, the energy detector's state machine and the Silero voice gate over
 * sherpa-onnx's C API. EnergyVad counts runs of loud and quiet frames to switch between silence
 * and speech. VoiceGate turns int16 frames into floats, feeds the detector whole 512-sample
 * windows and keeps the last answer. Loading a Silero model takes ORT_LOCK, checks the library and
 * first tries the model in a separate process with kTryFlag. That process's `run_try` creates and
 * destroys a detector with the same settings.
 */
#include "voice/audio/vad.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "voice/speech/ears.h"
#include "voice/speech/sherpa.h"
#include "voice/speech/sherpa_api.h"

namespace voice {

namespace vad {

// The squares are summed in double, so no frame length can overflow them. For example, a frame
// held at 10000 gives 20 log10(10000 / 32767) ≈ -10.3 dBFS.
float rms_dbfs(std::span<const int16_t> frame) {
  if (frame.empty()) return -100.0f;
  double sum = 0;
  for (int16_t s : frame) sum += static_cast<double>(s) * s;
  const double mean = sum / static_cast<double>(frame.size());
  if (mean == 0) return -100.0f;
  // 32767, not 32768: a frame held at +32767 or -32767 is 0 dBFS.
  return static_cast<float>(20.0 * std::log10(std::sqrt(mean) / 32767.0));
}

}  // namespace vad

EnergyVad::EnergyVad(uint32_t start_frames, uint32_t end_frames, float threshold_dbfs)
    : threshold(threshold_dbfs), start_frames_(start_frames), end_frames_(end_frames) {}

VadEvent EnergyVad::push_gated(std::span<const int16_t> frame, bool gate_open) {
  // A closed gate counts as quiet however loud the frame is, and the `&&` skips measuring the
  // level then.
  const bool loud = gate_open && vad::rms_dbfs(frame) > threshold;
  if (!in_speech_) {
    if (!loud) {
      loud_run_ = 0;
      return VadEvent::None;
    }
    // With start_frames 3, the third loud frame in a row starts speech; with 0 or 1, the first
    // loud frame does.
    if (++loud_run_ < start_frames_) return VadEvent::None;
    in_speech_ = true;
    // Both runs are cleared so that the quiet count during speech starts from zero.
    loud_run_ = quiet_run_ = 0;
    return VadEvent::SpeechStart;
  }
  if (loud) {
    quiet_run_ = 0;
    return VadEvent::None;
  }
  // A loud frame during speech clears the quiet run above, so only end_frames quiet frames in a
  // row end speech.
  if (++quiet_run_ < end_frames_) return VadEvent::None;
  in_speech_ = false;
  loud_run_ = quiet_run_ = 0;
  return VadEvent::SpeechEnd;
}

void EnergyVad::reset() {
  loud_run_ = quiet_run_ = 0;
  in_speech_ = false;
}

namespace {

/// sherpa-onnx's Silero detector. Finished segments are dropped as they appear: the gate uses
/// only the current speech state, and the detector would otherwise keep their audio.
class SileroDetector : public VoiceGate::Detector {
 public:
  explicit SileroDetector(const SherpaOnnxVoiceActivityDetector* handle) : handle_(handle) {}
  ~SileroDetector() override { SherpaOnnxDestroyVoiceActivityDetector(handle_); }
  SileroDetector(const SileroDetector&) = delete;
  SileroDetector& operator=(const SileroDetector&) = delete;

  // The window is fed in and the speech state is read, then every finished segment is popped so
  // the detector keeps no audio.
  bool accept_window(std::span<const float> window) override {
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(handle_, window.data(),
                                                  static_cast<int32_t>(window.size()));
    const bool detected = SherpaOnnxVoiceActivityDetectorDetected(handle_) != 0;
    while (SherpaOnnxVoiceActivityDetectorEmpty(handle_) == 0) SherpaOnnxVoiceActivityDetectorPop(handle_);
    return detected;
  }

 private:
  const SherpaOnnxVoiceActivityDetector* handle_;
};

}  // namespace

VoiceGate::VoiceGate(std::unique_ptr<Detector> detector) : detector_(std::move(detector)) {}
VoiceGate::VoiceGate(VoiceGate&&) noexcept = default;
VoiceGate& VoiceGate::operator=(VoiceGate&&) noexcept = default;
VoiceGate::~VoiceGate() = default;

namespace {

constexpr float kBufferSeconds = 30.0f;

/// The library's settings for the Silero model `model`; they point into it.
SherpaOnnxVadModelConfig silero_config(const std::string& model) {
  // The struct is zeroed so that every field not set here is null or zero. `model` points into the
  // caller's string, which must outlive the config and the detector's creation.
  SherpaOnnxVadModelConfig config;
  std::memset(&config, 0, sizeof config);
  config.silero_vad.model = model.c_str();
  config.silero_vad.threshold = 0.5f;
  config.silero_vad.min_silence_duration = 0.25f;
  config.silero_vad.min_speech_duration = 0.1f;
  config.silero_vad.max_speech_duration = 30.0f;
  config.silero_vad.window_size = static_cast<int32_t>(VoiceGate::kWindow);
  config.sample_rate = 16000;
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;
  return config;
}

}  // namespace

// The order of steps: hold the lock, check the library, try the model in another process, and only
// then create the detector here. A failure to run the try and a refusal by the library give
// different errors.
boost::system::result<VoiceGate, std::string> VoiceGate::load(const std::filesystem::path& models) {
  std::lock_guard lock(ORT_LOCK);
  if (auto error = sherpa::check_library()) return std::move(*error);
  const std::string model = (models / "silero_vad.onnx").string();
  const std::string failed = "SherpaOnnxCreateVoiceActivityDetector failed for " + model;
  const auto tried = sherpa::loads_apart(vad::kTryFlag, model);
  if (!tried) return fmt::format("{}: cannot try the model: {}", failed, tried.error());
  if (!*tried) return failed;
  const auto config = silero_config(model);
  const SherpaOnnxVoiceActivityDetector* handle =
      SherpaOnnxCreateVoiceActivityDetector(&config, kBufferSeconds);
  if (handle == nullptr) return failed;
  return VoiceGate(std::make_unique<SileroDetector>(handle));
}

namespace vad {

// Takes exactly one argument, the model path. Returns 2 otherwise, 1 when creation fails, and 0
// after destroying the detector it made.
int run_try(const std::vector<std::string>& args) {
  if (args.size() != 1) return 2;
  const auto config = silero_config(args[0]);
  const SherpaOnnxVoiceActivityDetector* handle =
      SherpaOnnxCreateVoiceActivityDetector(&config, kBufferSeconds);
  if (handle == nullptr) return 1;
  SherpaOnnxDestroyVoiceActivityDetector(handle);
  return 0;
}

}  // namespace vad

bool VoiceGate::voice(std::span<const int16_t> frame) {
  // Dividing by 32768 maps -32768..32767 into [-1, 1).
  for (int16_t s : frame) pending_.push_back(static_cast<float>(s) / 32768.0f);
  size_t used = 0;
  while (pending_.size() - used >= kWindow) {
    last_ = detector_->accept_window(std::span(pending_).subspan(used, kWindow));
    used += kWindow;
  }
  // The used samples are erased once, after the loop; fewer than 512 leftover samples wait in
  // `pending_` for the next frame.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return last_;
}

}  // namespace voice
