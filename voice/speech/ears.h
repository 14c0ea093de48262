#pragma once
// Speech recognition: the models folder, the offline recogniser, the strict WAV reader and the
// one-shot `--transcribe` command.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace voice {

/// Held for the whole of every model load of the program (recogniser, Silero gate, turn model,
/// synthesis voices) so that no two loads overlap. Guards no data. A holder that fails releases
/// it on the way out, so a failed load never blocks the next.
extern std::mutex ORT_LOCK;

/// The offline speech recogniser. Used by one thread at a time; moving it moves the engine.
class Ears {
 public:
  /// The recogniser as Ears uses it: one whole utterance of 16 kHz samples in, its text out.
  /// `load` makes the sherpa-onnx one; tests pass their own.
  class Engine {
   public:
    virtual ~Engine() = default;
    virtual std::string decode(std::span<const float> samples) = 0;
  };

  explicit Ears(std::unique_ptr<Engine> engine);
  Ears(Ears&&) noexcept;
  Ears& operator=(Ears&&) noexcept;
  ~Ears();

  /// Loads the Parakeet TDT recogniser from `models`/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8
  /// while holding ORT_LOCK. Errors: "missing <path>" for the first model file that does not
  /// exist, "SherpaOnnxCreateOfflineRecognizer failed" when sherpa-onnx refuses or crashes on the
  /// files, or the library version text of sherpa::check_library.
  static boost::system::result<Ears, std::string> load(const std::filesystem::path& models, int32_t threads);

  /// The recognised text of a whole utterance, without surrounding white space. Blocks for the
  /// whole decoding; never fails (an utterance without words gives the empty text).
  std::string transcribe(std::span<const float> samples);

 private:
  std::unique_ptr<Engine> engine_;
};

namespace ears {

/// The sub-folder of the models folder that holds the recogniser.
inline constexpr const char* kRecognizerDir = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";

/// The models folder: QUARN_VOICE_MODELS when it holds silero_vad.onnx, else the first default
/// candidate that does. Computed afresh on every call; nothing is created.
std::optional<std::filesystem::path> models_dir();

/// The models root that holds kokoro-multi-lang-v1_0/model.onnx, searched like `models_dir`.
/// It is the root, not the Kokoro folder itself.
std::optional<std::filesystem::path> kokoro_models_dir();

/// The folders the model searches look in, in order: QUARN_VOICE_MODELS when set, then the
/// default candidates.
std::vector<std::filesystem::path> search_dirs();

/// `search_dirs` for a message: "A, B", or "nowhere (set QUARN_VOICE_MODELS)" without any.
std::string search_dirs_text();

/// Files larger than this are not read by `read_wav_16k_mono`: about 26 minutes of sound, more
/// than the recogniser takes in one pass.
inline constexpr uint64_t kMaxWavBytes = 48u << 20;

/// s / 32768 for every sample.
std::vector<float> i16_to_f32(std::span<const int16_t> samples);

/// Reads a WAV file that must be PCM, 16-bit, mono, 16 kHz, and returns its samples as floats.
/// The error texts name what is wrong ("not RIFF", "channels 2", "no data chunk", ...). Only a
/// regular file of at most kMaxWavBytes is read ("not a regular file: <path>", "<path> is larger
/// than 48 MiB").
boost::system::result<std::vector<float>, std::string> read_wav_16k_mono(const std::filesystem::path& path);

/// `quarn-voice --transcribe FILE.wav`: `args` are the arguments after the flag. Writes the text
/// to `out` and errors to `err`; returns the exit code (0, 1 for a bad file or model, 2 for usage).
int run_transcribe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

/// The mode `Ears::load` tries a recogniser folder in first, in a process of its own (see
/// sherpa::loads_apart): `quarn-voice --try-recogniser DIR` loads it and decodes half a second
/// of silence. Exit code 0 when that worked, 1 when the library refused the files, 2 for usage.
inline constexpr std::string_view kTryFlag = "--try-recogniser";
int run_try(const std::vector<std::string>& args);

}  // namespace ears
}  // namespace voice
