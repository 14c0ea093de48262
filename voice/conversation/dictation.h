#pragma once
// Dictation into a terminal: typing what the owner says into the coding agent's pane of the
// terminal multiplexer, or handing it to a local terminal daemon over loopback HTTP.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace voice {

/// How long a daemon exchange or one multiplexer command may take: a hung peer must never
/// freeze the conversation loop.
inline constexpr std::chrono::milliseconds kTerminalTimeout{5000};

/// Delivers `text` (raw bytes, control characters included) to `target`: "vornd" types into
/// the pane where the coding agent runs; any other name goes to the terminal daemon at
/// `daemon` ("host:port") as POST /api/send/<target><options>. For the multiplexer only
/// "enter=1" in `options` means something (a carriage return is appended). True when delivered;
/// every problem is logged and gives false. Blocks for at most about kTerminalTimeout (a daemon
/// send) or two multiplexer runs: the conversation loop calls it only through a `Typist`.
bool term_send(const std::string& daemon, const std::string& target, std::string_view text,
               const std::string& options);

/// Types on a thread of its own, one send after another in the order given, so that a slow
/// terminal delays only the typing, never the caller (the conversation loop). At most
/// `max_waiting` sends wait; one past that is dropped, logged and reported as not sent.
class Typist {
 public:
  using Send = std::function<bool(std::string_view text, const std::string& options)>;
  explicit Typist(Send send, size_t max_waiting = 256);
  /// Finishes the sends already queued, then ends the thread.
  ~Typist();
  Typist(const Typist&) = delete;
  Typist& operator=(const Typist&) = delete;

  /// Queues one send; `done`, when given, gets its result on the typing thread.
  void type(std::string text, std::string options, std::function<void(bool sent)> done);

 private:
  struct Job;
  struct Inner;
  std::shared_ptr<Inner> inner_;
  size_t max_waiting_;
  std::thread thread_;
};

/// The multiplexer program: QUARN_VOICE_VORND when set and not blank (unchanged), else
/// `platform::vornd_binary()`.
std::string vornd_bin();

/// Forgets the cached pane lookup, so that the next delivery looks again.
void forget_vornd_pane();

namespace platform {

/// `vornd_binary_from` of the running executable's folder.
std::string vornd_binary();
/// `<folder>/vornd` when that is a file, else the bare name, found on PATH.
std::string vornd_binary_from(const std::optional<std::filesystem::path>& folder);

/// The multiplexer's sessions folders: `<HOME>/.config/vornd/sessions`, then
/// `<XDG_CONFIG_HOME>/vornd/sessions` when that differs.
std::vector<std::filesystem::path> vornd_sessions_dirs();
std::vector<std::filesystem::path> vornd_sessions_dirs_from(const std::optional<std::string>& home,
                                                            const std::optional<std::string>& config_home);

}  // namespace platform
}  // namespace voice
