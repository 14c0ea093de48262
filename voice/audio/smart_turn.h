#pragma once
// The turn-completion model: the runtime library's location, the model's log-mel input and one
// run of the model through ONNX Runtime.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

namespace voice {

namespace smartturn {

/// The runtime's file name, looked for beside the program.
inline constexpr const char* kOrtLibrary = "libonnxruntime.so";
/// The model file inside the models folder, unless QUARN_VOICE_TURN_MODEL names another.
inline constexpr const char* kModelFile = "smart-turn/smart-turn-v3.2-ir9.onnx";

inline constexpr size_t kSamples = 128000;  // 8 s at 16 kHz
inline constexpr size_t kBands = 80;
inline constexpr size_t kFrames = 800;

/// The first existing file of: `ort_setting` (QUARN_VOICE_ORT), then libonnxruntime.so and
/// lib/libonnxruntime.so in `program_dir`. Nothing when none exists; never a bare name.
std::optional<std::filesystem::path> ort_library_from(
    const std::optional<std::string>& ort_setting, const std::optional<std::filesystem::path>& program_dir);

/// `ort_library_from` with QUARN_VOICE_ORT and the running program's folder.
std::optional<std::filesystem::path> ort_library();

/// The model's input for an utterance: 80 log-mel bands by 800 frames of 10 ms over its last 8
/// seconds (padded with silence in front), band by band. Holds the transform tables, the window
/// and the filter bank, built once.
class Features {
 public:
  Features();
  ~Features();
  Features(Features&&) noexcept;
  Features& operator=(Features&&) noexcept;

  /// 64,000 values, index = band * 800 + frame.
  std::vector<float> compute(std::span<const float> samples) const;

 private:
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

}  // namespace smartturn

/// The smart-turn model. Used by the conversation loop's thread only; moving it moves the session.
class SmartTurn {
 public:
  /// The model as SmartTurn uses it: the features in, the first output's first value out.
  /// `load` makes the ONNX Runtime one; tests pass their own.
  class Session {
   public:
    virtual ~Session() = default;
    virtual boost::system::result<float, std::string> run(std::span<const float> features) = 0;
  };

  explicit SmartTurn(std::unique_ptr<Session> session);
  SmartTurn(SmartTurn&&) noexcept;
  SmartTurn& operator=(SmartTurn&&) noexcept;
  ~SmartTurn();

  /// Loads the model from `models` (or QUARN_VOICE_TURN_MODEL, joined onto it) with the runtime of
  /// `smartturn::ort_library`, holding ORT_LOCK. Errors: "libonnxruntime.so not found", or the
  /// loader's or the runtime's error text.
  static boost::system::result<SmartTurn, std::string> load(const std::filesystem::path& models);
  /// The same with the runtime library given.
  static boost::system::result<SmartTurn, std::string> load(
      const std::filesystem::path& models, const std::optional<std::filesystem::path>& library);

  /// The model at `model` with the runtime of `library`, holding ORT_LOCK; errors as `load`.
  static boost::system::result<SmartTurn, std::string> load_file(
      const std::filesystem::path& model, const std::optional<std::filesystem::path>& library);

  /// `smartturn::Features::compute`.
  std::vector<float> features(std::span<const float> samples) const;

  /// The probability that the turn is complete; the runtime's error text, or "empty output".
  boost::system::result<float, std::string> complete(std::span<const float> samples);

 private:
  std::unique_ptr<Session> session_;
  smartturn::Features features_;
};

namespace smartturn {

/// `quarn-voice --check-turn-model FILE.onnx`, run by the model-download program before it installs
/// a turn model without a published digest: loads the file with the runtime beside the program and
/// runs it once on silence. Exit code 0 when it runs, 1 with the error on `err`, 2 for usage.
int run_check(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace smartturn
}  // namespace voice
