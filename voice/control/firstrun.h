#pragma once
// The first-run model download: whether the voice models are missing, being downloaded, ready or
// failed, with one line of progress for the two HTTP ports.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace voice {

namespace firstrun {

enum class State { Missing = 0, Downloading = 1, Ready = 2, Failed = 3 };

/// "missing", "downloading", "ready" or "failed", as both ports report it.
const char* wire_text(State state);

struct Snapshot {
  State state = State::Missing;
  std::string progress;
};

}  // namespace firstrun

/// The shared download state. Made once by the mode switch and shared (by shared_ptr) by the
/// control server, the text-to-speech service and whoever waits for the models. Every method may
/// be called from any thread; one mutex guards state and progress, and no other lock is taken
/// while it is held. At most one download runs at a time, on a detached thread.
class FirstRun : public std::enable_shared_from_this<FirstRun> {
 public:
  struct Config {
    /// What to run: a path (a ".ps1" name is run through PowerShell), never split at spaces.
    std::string fetch_command;
    /// Handed to the download program as QUARN_VOICE_MODELS when present.
    std::optional<std::string> models_folder;
    /// When present, the program gets "--only" and this name.
    std::optional<std::string> model_set;
    /// Asked once after the program has exited with 0.
    std::function<bool()> present;
  };

  /// Ready when `present`, else missing.
  static std::shared_ptr<FirstRun> make(Config config, bool present);
  /// Every voice model; presence is `ears::models_dir`.
  static std::shared_ptr<FirstRun> from_env(bool present);
  /// The Kokoro model alone ("--only kokoro-multi-lang-v1_0"); presence is `ears::kokoro_models_dir`.
  static std::shared_ptr<FirstRun> from_env_kokoro(bool present);

  /// Starts a download when the state is missing or failed; returns at once.
  void on_voice_on();
  /// Blocks until the state is ready; no time-out. A failure wakes nobody.
  void wait_until_ready();
  void mark_failed(std::string text);
  firstrun::Snapshot snapshot() const;
  /// Runs one download to its end on the calling thread. The program gets SIGTERM if that thread
  /// ends first (with the process, for instance). Its start and end are logged.
  void run_fetch();

  explicit FirstRun(Config config, bool present);

 private:
  void set_progress(std::string line);
  /// A download that ended without the models: logged, then `mark_failed`.
  void fail(std::string text);

  const Config config_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  firstrun::State state_;
  std::string progress_;
};

}  // namespace voice
