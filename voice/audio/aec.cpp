#include "voice/audio/aec.h"

#include <algorithm>

#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace voice {
namespace {

constexpr int kRate = 16000;

// The delay hint given before each block. Measured with this library on spoken sentences: with a
// hint of 0 (20 does the same) the extended filter removes echo that comes 20 to 120 ms after its
// reference, 45 to 55 dB from the second sentence on, and a larger hint moves that reach later by
// as much; echo that comes before its reference or at the same time is hardly touched. The
// EchoCanceller puts the reference ahead of its echo itself, so the hint stays 0. Delay-agnostic
// mode changes nothing inside that reach and finds echo past it only after several sentences.
constexpr int kStreamDelayMs = 0;

void fill(webrtc::AudioFrame& frame, std::span<const int16_t> block) {
  frame.sample_rate_hz_ = kRate;
  frame.num_channels_ = 1;
  frame.samples_per_channel_ = block.size();
  std::copy(block.begin(), block.end(), frame.data_);
}

double energy(std::span<const int16_t> samples) {
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  return sum;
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
  // A delay that drifts (a loopback module or two devices with clocks of their own) keeps the
  // filter behind the path; measured with this library on spoken sentences drifting 0.5 ms a second,
  // the high level removed 40 to 50 dB where the moderate one removed 30 to 37, and on the sound
  // server with a loopback at its least latency a median of 51 dB instead of 29. Its price is the
  // owner's voice 3 to 4 dB lower while the computer speaks too.
  apm.echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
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

void EchoCanceller::add_reference(const Frame& frame) {
  waiting_.push_back(frame);
  while (waiting_.size() > EchoReference::kMaxFrames) waiting_.pop_front();
}

void EchoCanceller::drop_reference() {
  waiting_.clear();
  missed_ = 0;
  least_waiting_ = SIZE_MAX;
  frames_ = 0;
}

Frame EchoCanceller::next_reference() {
  // The loopback stream delivers a frame every 20 ms, silence included, so a frame missing when
  // its microphone frame comes is late, not absent: silence stands in for it, and it is dropped
  // when it comes in a burst with the frames after it. Otherwise every later reference would be a
  // frame behind.
  if (missed_ > 0 && waiting_.size() > 1 + kSpareFrames) {
    const size_t drop = std::min(missed_, waiting_.size() - 1 - kSpareFrames);
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(drop));
    missed_ -= drop;
  }
  Frame next{};
  if (waiting_.empty()) {
    missed_ = std::min(missed_ + 1, EchoReference::kMaxFrames);
  } else {
    next = waiting_.front();
    waiting_.pop_front();
  }
  // Frames that stay queued for a whole second are an offset, not jitter (both streams run on
  // the sound server's clock): each would put the reference 20 ms later against its echo. One is
  // kept to take up the jitter of the two streams' delivery. Misses that no burst made up by then
  // were a stream that sent nothing.
  least_waiting_ = std::min(least_waiting_, waiting_.size());
  if (++frames_ == kResyncFrames) {
    if (least_waiting_ > kSpareFrames)
      waiting_.erase(waiting_.begin(),
                     waiting_.begin() + static_cast<std::ptrdiff_t>(least_waiting_ - kSpareFrames));
    least_waiting_ = SIZE_MAX;
    frames_ = 0;
    missed_ = 0;
  }
  return next;
}

boost::system::result<Frame, std::string> EchoCanceller::process(const Frame& mic) {
  given_.pop_front();
  given_.push_back(next_reference());
  mics_.push_back(mic);
  const Frame capture = mics_.front();
  mics_.pop_front();
  Frame best{};
  double least = -1;
  for (size_t i = 0; i < cancellers_.size(); ++i) {
    const Frame& reference = given_[given_.size() - 1 - kHoldFrames[i]];
    auto out = cancellers_[i].process(capture, reference);
    if (!out) return out.error();
    const double left = energy(*out);
    if (least < 0 || left < least) {
      least = left;
      std::copy(out->begin(), out->end(), best.begin());
    }
  }
  return best;
}

}  // namespace voice
