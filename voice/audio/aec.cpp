#include "voice/audio/aec.h"

#include <algorithm>

#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace voice {
namespace {

constexpr int kRate = 16000;

// The echo reference frames come from the loopback capture, a few blocks ahead of the microphone
// at most; the processor works out the true delay itself (delay-agnostic mode) and the extended
// filter covers 128 ms of echo path, so the nominal delay given before each block is 0.
constexpr int kStreamDelayMs = 0;

void fill(webrtc::AudioFrame& frame, std::span<const int16_t> block) {
  frame.sample_rate_hz_ = kRate;
  frame.num_channels_ = 1;
  frame.samples_per_channel_ = block.size();
  std::copy(block.begin(), block.end(), frame.data_);
}

/// A processing result that is no error: success, or a stream parameter the processor clamped.
bool ok(int code) {
  return code == webrtc::AudioProcessing::kNoError ||
         code == webrtc::AudioProcessing::kBadStreamParameterWarning;
}

}  // namespace

struct Aec::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::AudioFrame render;
  webrtc::AudioFrame capture;
};

Aec::Aec() : impl_(std::make_unique<Impl>()) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  impl_->apm.reset(webrtc::AudioProcessing::Create(config));
  webrtc::AudioProcessing& apm = *impl_->apm;
  apm.high_pass_filter()->Enable(true);
  apm.echo_cancellation()->enable_drift_compensation(false);
  apm.echo_cancellation()->Enable(true);
  // The second of the four levels: 12 dB of suppression.
  apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
  apm.noise_suppression()->Enable(true);
  apm.gain_control()->Enable(false);
  apm.level_estimator()->Enable(false);
  apm.voice_detection()->Enable(false);
}

Aec::Aec(Aec&&) noexcept = default;
Aec& Aec::operator=(Aec&&) noexcept = default;
Aec::~Aec() = default;

boost::system::result<std::vector<int16_t>, std::string> Aec::process(std::span<const int16_t> capture,
                                                                      std::span<const int16_t> render) {
  if (capture.empty() || capture.size() % kBlock != 0 || render.size() != capture.size()) return "frame size";
  std::vector<int16_t> out(capture.size(), 0);
  webrtc::AudioProcessing& apm = *impl_->apm;
  for (size_t at = 0; at < capture.size(); at += kBlock) {
    fill(impl_->render, render.subspan(at, kBlock));
    if (int code = apm.ProcessReverseStream(&impl_->render); code != webrtc::AudioProcessing::kNoError)
      return fmt::format("render stream error {}", code);
    fill(impl_->capture, capture.subspan(at, kBlock));
    if (int code = apm.set_stream_delay_ms(kStreamDelayMs); code != webrtc::AudioProcessing::kNoError)
      return fmt::format("stream delay error {}", code);
    if (int code = apm.ProcessStream(&impl_->capture); !ok(code))
      return fmt::format("capture stream error {}", code);
    std::copy_n(impl_->capture.data_, kBlock, out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

}  // namespace voice
