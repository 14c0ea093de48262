#pragma once
// The text-to-speech service's job queue and its worker: speech queued, interrupted at any
// moment and played sentence by sentence, and renders into WAV files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "voice/control/firstrun.h"

namespace voice {

class Mouth;

namespace speaker {

/// The speaker id inside Kokoro's voices.bin for a voice name, compared exactly and
/// case-sensitively; 3 ("af_heart") for any other name, the empty one included.
int32_t voice_id(std::string_view name);

/// How the worker loads engines and plays sound: `real()` is Mouth::load and mouth::play.
struct Backend {
  std::function<boost::system::result<Mouth, std::string>(const std::filesystem::path& kokoro_dir,
                                                          int32_t threads, const std::string& language)>
      load;
  std::function<boost::system::result<void, std::string>(std::span<const float> samples, uint32_t sample_rate,
                                                         const std::atomic<bool>& stop)>
      play;
  static Backend real();
};

struct Options {
  Backend backend = Backend::real();
  std::chrono::milliseconds render_timeout{std::chrono::seconds(300)};
};

/// The Kokoro folder at the moment an engine is loaded, or nothing.
using KokoroSource = std::function<std::optional<std::filesystem::path>()>;

struct Rendered {
  std::filesystem::path path;
  float seconds = 0;
};

/// The queue, flags and counters that the worker and every handle share.
struct Inner;

/// The worker thread's body: loads the English engine, then takes jobs forever.
void worker(std::shared_ptr<Inner> inner, KokoroSource kokoro, std::filesystem::path render_dir,
            Backend backend);

/// Writes a 16-bit mono PCM WAV file (created or replaced, never through a link, mode 0600).
/// Error: "write <path>: <system text>".
boost::system::result<void, std::string> write_wav(const std::filesystem::path& path,
                                                   std::span<const float> samples, uint32_t sample_rate);

/// Makes `dir` (and missing parents) a folder that only this user can enter: created 0700, or
/// an existing real folder of ours narrowed to 0700. A link or someone else's folder is refused.
boost::system::result<void, std::string> make_private_dir(const std::filesystem::path& dir);

}  // namespace speaker

struct SpeakingState {
  bool speaking = false;
  std::string text;
};

/// The handle of the text-to-speech service. Copies share the queue and the worker; every method
/// may be called from any thread. The worker runs for the life of the process.
class Speaker {
 public:
  /// Starts the worker at once with a fixed Kokoro folder.
  static Speaker start(std::filesystem::path kokoro_dir, std::filesystem::path render_dir,
                       speaker::Options options = {});
  /// Starts a thread that waits until `first_run` is ready and then runs the worker.
  static Speaker start_with_firstrun(std::shared_ptr<FirstRun> first_run, std::filesystem::path render_dir,
                                     speaker::KokoroSource kokoro, speaker::Options options = {});

  /// Queues speech (at the front when `front`) and returns its id, "r1", "r2", ...
  std::string speak(std::string text, int32_t speaker_id, float speed, std::string language, bool front);
  /// Stops what is being spoken and drops every queued speech job; renders stay queued.
  void stop();
  /// Queues a render at the front and waits for it, at most the render time-out ("render timeout").
  boost::system::result<speaker::Rendered, std::string> render(std::string text, int32_t speaker_id,
                                                               float speed, std::string language);
  SpeakingState state() const;
  /// The download state; ready with no progress when there is no FirstRun.
  firstrun::Snapshot model_state() const;
  /// Nothing when the models are usable; else the state to report, after starting a download
  /// when none runs.
  std::optional<firstrun::Snapshot> ensure_ready() const;

 private:
  Speaker(std::shared_ptr<speaker::Inner> inner, std::shared_ptr<FirstRun> first_run);
  std::shared_ptr<speaker::Inner> inner_;
  std::shared_ptr<FirstRun> first_run_;
};

}  // namespace voice
