/*
 * Scores how likely a speaker's turn has ended by turning recent audio into log-mel features and
 * running them through an ONNX model via ONNX Runtime's C API. `ort_library` picks the runtime
 * file, `SmartTurn::load_file` opens it under `ORT_LOCK` and builds an `OrtSessionRunner`, which
 * creates the environment, session, output name and CPU memory info in that order. `complete`
 * feeds `Features::compute`, which reads tables built once in the constructor, into the runner's
 * `run`, which returns the first float of the model's first output. `run_check` loads a model and
 * runs it once on silence.
 */
#include "voice/audio/smart_turn.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "common/process.h"
#include "voice/audio/ort_api.h"
#include "voice/control/env.h"
#include "voice/speech/ears.h"

namespace voice {

namespace fs = std::filesystem;

namespace smartturn {

namespace {

constexpr size_t kWindow = 400;  // 25 ms
// Frame f reads padded[f*160 .. f*160+399]; with kPad = 200 samples of padding in front, that
// frame is centred on sample f*160 of the unpadded buffer.
constexpr size_t kHop = 160;     // 10 ms
constexpr size_t kBins = kWindow / 2 + 1;
constexpr size_t kPad = kWindow / 2;

// The error_code overload reports an unreadable path as absent instead of throwing.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The Slaney mel scale: linear below 1000 Hz (m = 3f/200), logarithmic above.
constexpr double kLogStep = 0.06875177742094912;  // ln(6.4) / 27
// Both branches meet at m = 15: 200*15/3 = 1000 Hz and 1000*exp(0) = 1000 Hz.
double mel_to_hz(double m) { return m < 15 ? 200 * m / 3 : 1000 * std::exp((m - 15) * kLogStep); }

}  // namespace

// Tries the setting, then program_dir/kOrtLibrary, then program_dir/lib/kOrtLibrary, and returns
// the first that exists; an empty setting is skipped, and nothing is returned when none exists.
std::optional<fs::path> ort_library_from(const std::optional<std::string>& ort_setting,
                                         const std::optional<fs::path>& program_dir) {
  std::vector<fs::path> candidates;
  if (ort_setting) candidates.emplace_back(*ort_setting);
  if (program_dir) {
    candidates.push_back(*program_dir / kOrtLibrary);
    candidates.push_back(*program_dir / "lib" / kOrtLibrary);
  }
  for (const auto& candidate : candidates)
    if (!candidate.empty() && path_exists(candidate)) return candidate;
  return std::nullopt;
}

// executable_dir may throw, and then only QUARN_VOICE_ORT is tried.
std::optional<fs::path> ort_library() {
  std::optional<fs::path> program_dir;
  try {
    program_dir = common::executable_dir();
  } catch (const std::exception&) {
    // Without the program's own path only the setting is tried.
  }
  return ort_library_from(env_text("QUARN_VOICE_ORT"), program_dir);
}

// Held behind a unique_ptr so Features moves cheaply; built once and only read by compute. cos and
// sin are indexed k*kWindow+n, mel b*kBins+k.
struct Features::Tables {
  std::vector<float> cos;  // kBins rows of kWindow
  std::vector<float> sin;
  std::vector<float> mel;  // kBands rows of kBins
  std::vector<float> hann;
};

Features::Features() : tables_(std::make_unique<Tables>()) {
  Tables& t = *tables_;
  t.cos.resize(kBins * kWindow);
  t.sin.resize(kBins * kWindow);
  for (size_t k = 0; k < kBins; ++k) {
    for (size_t n = 0; n < kWindow; ++n) {
      // A plain DFT table: compute does kBins*kWindow multiply-adds per frame instead of an FFT.
      const double angle = 2 * M_PI * static_cast<double>(k * n) / kWindow;
      t.cos[k * kWindow + n] = static_cast<float>(std::cos(angle));
      t.sin[k * kWindow + n] = static_cast<float>(std::sin(angle));
    }
  }
  t.hann.resize(kWindow);
  // Divides by kWindow rather than kWindow-1, so hann[0] is 0 and hann[200] is 1.
  for (size_t n = 0; n < kWindow; ++n)
    t.hann[n] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(n) / kWindow));

  // 82 points evenly spaced in mel from 0 to the mel value of 8000 Hz; filter b rises from point b
  // to point b + 1 and falls to point b + 2, scaled to unit area.
  constexpr double kTopMel = 45.245640471924965;
  double edges[kBands + 2];
  for (size_t i = 0; i < kBands + 2; ++i)
    edges[i] = mel_to_hz(static_cast<double>(i) * kTopMel / (kBands + 1));
  t.mel.resize(kBands * kBins);
  for (size_t b = 0; b < kBands; ++b) {
    const double lo = edges[b], mid = edges[b + 1], hi = edges[b + 2];
    for (size_t k = 0; k < kBins; ++k) {
      // x is bin k's frequency: a 400-sample window at 25 ms puts bins 40 Hz apart, so bin 200 is
      // 8000 Hz.
      const double x = 40.0 * static_cast<double>(k);
      // The smaller of the rising and falling slopes, floored at 0, gives a triangle peaking at 1
      // when x equals mid.
      const double w = std::max(0.0, std::min((x - lo) / (mid - lo), (hi - x) / (hi - mid)));
      t.mel[b * kBins + k] = static_cast<float>(w * 2 / (hi - lo));
    }
  }
}

Features::~Features() = default;
Features::Features(Features&&) noexcept = default;
Features& Features::operator=(Features&&) noexcept = default;

std::vector<float> Features::compute(std::span<const float> samples) const {
  const Tables& t = *tables_;
  // The last 8 s, padded with silence in front.
  const size_t take = std::min(samples.size(), kSamples);
  std::vector<double> buffer(kSamples, 0.0);
  std::copy(samples.end() - static_cast<std::ptrdiff_t>(take), samples.end(),
            buffer.end() - static_cast<std::ptrdiff_t>(take));

  // Zero mean and unit variance over the whole buffer, padding included.
  double sum = 0;
  for (double x : buffer) sum += x;
  const double mean = sum / kSamples;
  double squares = 0;
  for (double x : buffer) squares += (x - mean) * (x - mean);
  // The small constant keeps an all-zero buffer from dividing by zero: mean and deviation are 0,
  // scale is about 3.2e-4, and every sample stays 0.
  const double scale = std::sqrt(squares / kSamples + 0.0000001);
  std::vector<float> padded(kSamples + 2 * kPad);
  for (size_t i = 0; i < kSamples; ++i) padded[kPad + i] = static_cast<float>((buffer[i] - mean) / scale);
  // Reflection without repeating the edge sample.
  for (size_t i = 0; i < kPad; ++i) {
    // padded[0] takes padded[400] (buffer[200]) and padded[199] takes padded[201] (buffer[1]); at
    // the end, i = 0 copies buffer[kSamples-2], so neither edge sample appears twice.
    padded[i] = padded[2 * kPad - i];
    padded[kPad + kSamples + i] = padded[kPad + kSamples - 2 - i];
  }

  // Band-major, out[b*kFrames+f], matching the {1, kBands, kFrames} shape that run gives the
  // tensor.
  std::vector<float> out(kBands * kFrames);
  std::vector<float> frame(kWindow), power(kBins);
  for (size_t f = 0; f < kFrames; ++f) {
    for (size_t n = 0; n < kWindow; ++n) frame[n] = padded[f * kHop + n] * t.hann[n];
    for (size_t k = 0; k < kBins; ++k) {
      const float* c = &t.cos[k * kWindow];
      const float* s = &t.sin[k * kWindow];
      float re = 0, im = 0;
      for (size_t n = 0; n < kWindow; ++n) {
        re += frame[n] * c[n];
        // Subtracting the sine term gives the e^(-i·angle) transform; power below uses only the
        // squared magnitude.
        im -= frame[n] * s[n];
      }
      power[k] = re * re + im * im;
    }
    for (size_t b = 0; b < kBands; ++b) {
      const float* w = &t.mel[b * kBins];
      float energy = 0;
      for (size_t k = 0; k < kBins; ++k) energy += w[k] * power[k];
      // The 1e-10 floor keeps log10 finite on silence, so no value falls below -10.
      out[b * kFrames + f] = std::log10(std::max(energy, 1e-10f));
    }
  }
  const float top = *std::max_element(out.begin(), out.end());
  // Values are clamped to 8 decades below the loudest, then mapped by (v+4)/4: with top = 2, the
  // floor -6 becomes -0.5 and the top becomes 1.5.
  for (float& v : out) v = (std::max(v, top - 8.0f) + 4.0f) / 4.0f;
  return out;
}

}  // namespace smartturn

namespace {

using namespace voice::ort;

/// The runtime's API table, from the library at `path`. The library stays loaded for the life of
/// the process: sessions and sherpa-onnx share it.
boost::system::result<const OrtApi*, std::string> open_runtime(const fs::path& path) {
  // RTLD_NOW resolves every symbol at load so a broken library fails here; RTLD_LOCAL keeps its
  // symbols out of the global namespace.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::string(why != nullptr ? why : "cannot load " + path.string());
  }
  auto get_base = reinterpret_cast<GetApiBaseFn>(::dlsym(handle, kGetApiBase));
  if (get_base == nullptr) return fmt::format("{}: no {}", path.string(), kGetApiBase);
  const OrtApiBase* base = get_base();
  // GetApi returns null when the runtime does not offer kApiVersion, which is reported with the
  // runtime's own version string.
  const OrtApi* api = base != nullptr ? base->GetApi(kApiVersion) : nullptr;
  if (api == nullptr) {
    const char* version = base != nullptr ? base->GetVersionString() : nullptr;
    return fmt::format("ONNX Runtime {} does not offer API version {}",
                       version != nullptr ? version : "(unknown)", kApiVersion);
  }
  return api;
}

/// The text of a failed call's status, which it releases; nothing for success.
std::optional<std::string> failure(const OrtApi* api, OrtStatus* status) {
  // Callers chain calls with `if (auto e = failure(...)) return e;`, so a null status means carry
  // on.
  if (status == nullptr) return std::nullopt;
  const char* message = get<GetErrorMessage>(api)(status);
  std::string text = message != nullptr ? message : "ONNX Runtime error";
  get<ReleaseStatus>(api)(status);
  return text;
}

/// One ONNX Runtime session with its environment and the name of its first output.
class OrtSessionRunner : public SmartTurn::Session {
 public:
  explicit OrtSessionRunner(const OrtApi* api) : api_(api) {}
  // Each release is guarded, so a runner whose open stopped partway frees only what it made; the
  // session goes before the environment.
  ~OrtSessionRunner() override {
    if (memory_ != nullptr) get<ReleaseMemoryInfo>(api_)(memory_);
    if (session_ != nullptr) get<ReleaseSession>(api_)(session_);
    if (env_ != nullptr) get<ReleaseEnv>(api_)(env_);
  }
  OrtSessionRunner(const OrtSessionRunner&) = delete;
  OrtSessionRunner& operator=(const OrtSessionRunner&) = delete;

  std::optional<std::string> open(const fs::path& model) {
    if (auto e = failure(api_, get<CreateEnv>(api_)(kLoggingLevelError, "quarn-voice", &env_))) return e;
    OrtSessionOptions* options = nullptr;
    if (auto e = failure(api_, get<CreateSessionOptions>(api_)(&options))) return e;
    // The options are released on both paths, whether the thread setting or the session creation
    // failed.
    std::optional<std::string> error = failure(api_, get<SetIntraOpNumThreads>(api_)(options, 1));
    if (!error) error = failure(api_, get<CreateSession>(api_)(env_, model.c_str(), options, &session_));
    get<ReleaseSessionOptions>(api_)(options);
    if (error) return error;
    size_t outputs = 0;
    if (auto e = failure(api_, get<SessionGetOutputCount>(api_)(session_, &outputs))) return e;
    if (outputs == 0) return "the model has no output";
    OrtAllocator* allocator = nullptr;
    if (auto e = failure(api_, get<GetAllocatorWithDefaultOptions>(api_)(&allocator))) return e;
    char* name = nullptr;
    if (auto e = failure(api_, get<SessionGetOutputName>(api_)(session_, 0, allocator, &name))) return e;
    // The name is copied before being handed back to the allocator; a failed free is ignored since
    // the copy is already made.
    output_name_ = name;
    (void)failure(api_, get<AllocatorFree>(api_)(allocator, name));
    // Memory info comes last; run needs it to wrap its input tensor.
    return failure(api_, get<CreateCpuMemoryInfo>(api_)(kDeviceAllocator, kMemTypeDefault, &memory_));
  }

  boost::system::result<float, std::string> run(std::span<const float> features) override {
    const int64_t shape[] = {1, static_cast<int64_t>(smartturn::kBands),
                             static_cast<int64_t>(smartturn::kFrames)};
    // The tensor wraps data's buffer, which is why data must live until input is released below.
    std::vector<float> data(features.begin(), features.end());
    OrtValue* input = nullptr;
    if (auto e = failure(
            api_, get<CreateTensorWithDataAsOrtValue>(api_)(memory_, data.data(), data.size() * sizeof(float),
                                                            shape, 3, kTensorElementFloat, &input)))
      return *e;
    const char* input_names[] = {"input_features"};
    const char* output_names[] = {output_name_.c_str()};
    OrtValue* output = nullptr;
    const OrtValue* inputs[] = {input};
    auto error =
        failure(api_, get<Run>(api_)(session_, nullptr, input_names, inputs, 1, output_names, 1, &output));
    get<ReleaseValue>(api_)(input);
    if (error) return *error;
    auto result = first_float(output);
    get<ReleaseValue>(api_)(output);
    return result;
  }

 private:
  // Checks that the element type is float and the tensor is non-empty before reading its first
  // element; info is released before any error is returned.
  boost::system::result<float, std::string> first_float(OrtValue* output) {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto e = failure(api_, get<GetTensorTypeAndShape>(api_)(output, &info))) return *e;
    int type = 0;
    size_t count = 0;
    std::optional<std::string> error = failure(api_, get<GetTensorElementType>(api_)(info, &type));
    if (!error) error = failure(api_, get<GetTensorShapeElementCount>(api_)(info, &count));
    get<ReleaseTensorTypeAndShapeInfo>(api_)(info);
    if (error) return *error;
    if (type != kTensorElementFloat) return std::string("output is not float32");
    if (count == 0) return std::string("empty output");
    void* values = nullptr;
    if (auto e = failure(api_, get<GetTensorMutableData>(api_)(output, &values))) return *e;
    return *static_cast<const float*>(values);
  }

  const OrtApi* api_;
  OrtEnv* env_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
  std::string output_name_;
};

}  // namespace

SmartTurn::SmartTurn(std::unique_ptr<Session> session) : session_(std::move(session)) {}
SmartTurn::SmartTurn(SmartTurn&&) noexcept = default;
SmartTurn& SmartTurn::operator=(SmartTurn&&) noexcept = default;
SmartTurn::~SmartTurn() = default;

boost::system::result<SmartTurn, std::string> SmartTurn::load(const fs::path& models) {
  return load(models, smartturn::ort_library());
}

boost::system::result<SmartTurn, std::string> SmartTurn::load(const fs::path& models,
                                                              const std::optional<fs::path>& library) {
  // The model file name can be overridden with QUARN_VOICE_TURN_MODEL and is resolved inside
  // models.
  return load_file(models / env("QUARN_VOICE_TURN_MODEL", smartturn::kModelFile), library);
}

boost::system::result<SmartTurn, std::string> SmartTurn::load_file(const fs::path& model,
                                                                   const std::optional<fs::path>& library) {
  // The lock is held over the whole load: loading the runtime, opening it and creating the
  // session.
  std::lock_guard lock(ORT_LOCK);
  if (!library) return std::string("libonnxruntime.so not found");
  auto api = open_runtime(*library);
  if (!api) return api.error();
  auto runner = std::make_unique<OrtSessionRunner>(*api);
  // On failure the runner is destroyed here, releasing whatever open created.
  if (auto error = runner->open(model)) return std::move(*error);
  return SmartTurn(std::move(runner));
}

std::vector<float> SmartTurn::features(std::span<const float> samples) const {
  return features_.compute(samples);
}

// Computes features on every call; the runner's run is not const, so neither is this.
boost::system::result<float, std::string> SmartTurn::complete(std::span<const float> samples) {
  const std::vector<float> input = features_.compute(samples);
  return session_->run(input);
}

}  // namespace voice

namespace voice::smartturn {

// Returns 2 for missing arguments, 1 when loading or running fails, 0 on success; arguments after
// the first are ignored.
int run_check(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "usage: quarn-voice --check-turn-model FILE.onnx\n";
    return 2;
  }
  auto turn = SmartTurn::load_file(args.front(), ort_library());
  if (!turn) {
    err << turn.error() << "\n";
    return 1;
  }
  // kSamples of silence: loading, feature computation and one run are all exercised without any
  // real audio.
  const auto p = turn->complete(std::vector<float>(kSamples, 0.0f));
  if (!p) {
    err << p.error() << "\n";
    return 1;
  }
  out << "turn model runs\n";
  return 0;
}

}  // namespace voice::smartturn
