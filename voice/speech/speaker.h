#pragma once
// The text-to-speech service's job queue and its worker: speech queued, interrupted at any
// moment and played sentence by sentence, and renders into WAV files.

#include <array>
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

/// The most text one speak or render request may carry, in bytes after trimming: about ten
/// minutes of speech. Longer texts are refused before any work is queued.
inline constexpr size_t kMaxTextBytes = 10000;

/// Jobs that may wait in the queue; a job beyond it is refused with kQueueFull.
inline constexpr size_t kMaxQueue = 32;
inline constexpr const char* kQueueFull = "queue full: 32 jobs waiting";

/// The language codes the Kokoro voice speaks (espeak-ng voice names), in the order listed in
/// the refusal of any other code.
inline constexpr std::array<std::string_view, 10> kLanguages = {"en-us", "en-gb", "es", "fr",    "hi",
                                                                "it",    "ja",    "pl", "pt-br", "zh"};
bool supported_language(std::string_view language);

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

/// A 16-bit mono PCM WAV file written as its sound is made: samples are appended as they come and
/// the header's sizes are filled in by `finish`. A file that is never finished is removed when
/// the writer goes. Never opened through a link; mode 0600. Errors: "write <path>: <system text>".
class WavWriter {
 public:
  /// Creates `path`, refusing an existing file when `exclusive` (the error's text then ends in
  /// the system's "File exists"), else replacing its contents.
  static boost::system::result<WavWriter, std::string> create(const std::filesystem::path& path,
                                                              bool exclusive);
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&&) = delete;
  ~WavWriter();

  boost::system::result<void, std::string> append(std::span<const float> samples);
  /// Appends `n` samples of silence.
  boost::system::result<void, std::string> append_silence(size_t n);
  /// Writes the header for the samples appended so far and closes the file.
  boost::system::result<void, std::string> finish(uint32_t sample_rate);
  const std::filesystem::path& path() const { return path_; }
  size_t samples() const { return samples_; }

 private:
  WavWriter(std::filesystem::path path, int fd);
  boost::system::result<void, std::string> write_at(std::string_view bytes, uint64_t offset);
  std::filesystem::path path_;
  int fd_ = -1;
  size_t samples_ = 0;
  bool finished_ = false;
};

/// Creates "render-<milliseconds>-<n>.wav" in `dir`, new and not there before: n counts up within
/// the process and past any name that is taken.
boost::system::result<WavWriter, std::string> create_render_file(const std::filesystem::path& dir);

/// Removes render files of `dir` older than a day, and beyond the newest 100, never `keep`. Only
/// regular files named "render-*.wav" are touched.
void prune_renders(const std::filesystem::path& dir, const std::filesystem::path& keep);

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

  /// Queues speech (at the front when `front`) and returns its id, "r1", "r2", ...; nothing when
  /// kMaxQueue jobs are waiting already.
  std::optional<std::string> speak(std::string text, int32_t speaker_id, float speed, std::string language,
                                   bool front);
  /// Stops what is being spoken and drops every queued speech job; renders stay queued.
  void stop();
  /// Queues a render at the front and waits for it, at most the render time-out ("render timeout").
  /// `client_gone`, asked every 100 ms while waiting, ends the wait early ("client gone"). A render
  /// given up either way leaves the queue at once, or stops at its next sentence when under way,
  /// and leaves no file. With kMaxQueue jobs waiting the error is kQueueFull.
  boost::system::result<speaker::Rendered, std::string> render(std::string text, int32_t speaker_id,
                                                               float speed, std::string language,
                                                               const std::function<bool()>& client_gone = {});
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
