#pragma once
// Speech synthesis with a Kokoro voice model, sentence splitting and playback.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

struct SherpaOnnxGeneratedAudio;

namespace voice {

class PcmOutput;

/// Synthesised sound: float samples (nominally -1 to 1) at the rate the engine reports.
struct Audio {
  std::vector<float> samples;
  int32_t sample_rate = 0;
};

/// One synthesis engine for one language. Used by one thread only (the speech worker).
class Mouth {
 public:
  /// The engine as Mouth uses it. `load` makes the sherpa-onnx one; tests pass their own.
  class Engine {
   public:
    virtual ~Engine() = default;
    /// Generates sound for `text` and hands the engine's own result (null when it made none)
    /// to `take`, releasing it afterwards. An error text, without calling `take`, when the engine
    /// could not run at all.
    virtual std::optional<std::string> generate(
        const std::string& text, int32_t speaker_id, float speed,
        const std::function<void(const SherpaOnnxGeneratedAudio*)>& take) = 0;
    /// Upkeep that must not delay a sentence, done while nothing waits to be spoken.
    virtual void idle() {}
  };

  explicit Mouth(std::unique_ptr<Engine> engine);
  Mouth(Mouth&&) noexcept;
  Mouth& operator=(Mouth&&) noexcept;
  ~Mouth();

  /// Checks the model files of the Kokoro folder and starts the engine for `language` ("en-us",
  /// "pl", ...) in a synthesis worker process (voice/speech/synth_worker.h). The caller holds
  /// ORT_LOCK. Errors: "missing file: <path>", "missing dir: <path>", "SherpaOnnxCreateOfflineTts
  /// failed: ..." when sherpa-onnx refuses or crashes on the files, or the library version text of
  /// sherpa::check_library.
  static boost::system::result<Mouth, std::string> load(const std::filesystem::path& kokoro_dir,
                                                        int32_t threads, const std::string& language);

  /// Synthesises the whole text. Errors have the form "tts: <reason>".
  boost::system::result<Audio, std::string> say(const std::string& text, int32_t speaker_id, float speed);
  /// Lets the engine do its upkeep; the speech worker calls it when its queue is empty.
  void idle();

 private:
  std::unique_ptr<Engine> engine_;
};

namespace mouth {

/// The sherpa-onnx engine itself, in this process, for the Kokoro folder's files (not checked
/// here): what a synthesis worker runs. Null when sherpa-onnx refuses the files.
std::unique_ptr<Mouth::Engine> create_engine(const std::filesystem::path& kokoro_dir, int32_t threads,
                                             const std::string& language);

/// Cuts a text into the sentences spoken one by one: a sentence ends after '.', '!' or '?' that
/// is the last character or is followed by a space (U+0020). Sentences are trimmed; empty ones
/// are dropped.
std::vector<std::string> split_sentences(std::string_view text);

/// The 16-bit samples played for `samples`: clamped to [-1, 1], scaled by 32767 and truncated
/// toward zero. NaN plays as silence.
std::vector<int16_t> to_pcm16(std::span<const float> samples);

/// Plays `samples` on the default output device and blocks until they have been heard, `stop`
/// was raised (checked before every write and every 20 ms while draining), or the device
/// failed. A raised stop still counts as success. Errors are the sound server's texts.
boost::system::result<void, std::string> play(std::span<const float> samples, uint32_t sample_rate,
                                              const std::atomic<bool>& stop);

/// `play` on an opened output.
boost::system::result<void, std::string> play_on(PcmOutput& output, std::span<const float> samples,
                                                 const std::atomic<bool>& stop);

}  // namespace mouth
}  // namespace voice
