#pragma once
// Terminal stations: the station manager `VorndManager` (eight stations, each its own multiplexer
// session), the station records, the multiplexer lookup, and the `terminal-check` command.
//
// Every operation of VorndManager blocks on multiplexer runs and sleeps; callers on the I/O
// thread hand them to the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "companion/core/dispatch.h"

namespace companion::terminals {

/// The fixed install folder searched for the multiplexer after the executable's own folder.
inline constexpr const char* kInstallDir = "/usr/libexec/quarn-companion";

/// The eight stations, in listing order.
inline constexpr const char* kStations[] = {"ai:left:1",   "ai:left:2",   "ai:left:3",   "ai:left:4",
                                            "right:pty:1", "right:pty:2", "right:pty:3", "right:pty:4"};

/// The status record of one station.
struct SessionInfo {
  std::string station_id;
  uint64_t session_id = 0;
  bool running = false;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::string started_at;
  std::string agent_status = "unknown";

  /// Its JSON object (members in key order; pid and output_bytes are null; backend "vornd").
  nlohmann::json to_json() const;
};

/// The durations of the manager's waits; tests shorten them.
struct StationTimings {
  std::chrono::milliseconds start_poll{100};
  int start_checks = 50;
  std::chrono::milliseconds retry_step{150};
  std::chrono::milliseconds owner_hold{30000};
};

/// The cloneable station manager of one workspace. Copies share the start lock and the map of
/// the owner's last typing per station. Every method may be called from any thread.
class VorndManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// `root` is the workspace root; the account label is "<server>:<device id>".
  VorndManager(const std::filesystem::path& root, std::string_view account_label);
  /// The same with a given multiplexer program, for the self-check and tests.
  VorndManager(const std::filesystem::path& root, std::string_view account_label,
               std::filesystem::path program);

  /// This handle with its overrides replaced wholesale.
  VorndManager with_overrides(std::map<std::string, std::string> overrides) &&;
  /// Test seams: shorter waits and a fake monotonic clock.
  void set_timings(const StationTimings& timings) { timings_ = timings; }
  void set_clock(Clock clock);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& program() const { return program_; }
  const std::string& account_id() const { return account_id_; }

  std::string session_name(std::string_view station) const;
  /// The stamp's path, to show; the stamp itself is reached through `own_folder`.
  std::filesystem::path stamp_file(std::string_view station) const;
  /// Whether the station's start stamp is there (never through a link).
  bool stamped(std::string_view station) const;
  /// `.quarn/vornd.toml`, created or patched first; never fails.
  std::filesystem::path config_file() const;
  void mark_started(std::string_view station) const;

  /// Runs one multiplexer command of the station's session and reads its JSON answer.
  nlohmann::json cli(std::string_view station, const std::vector<std::string>& args) const;
  std::vector<nlohmann::json> panes(std::string_view station) const;
  bool running(std::string_view station) const;
  void start_server(std::string_view station) const;
  SessionInfo info(std::string_view station, bool running, std::string agent_status) const;

  // Station lifecycle.
  std::vector<SessionInfo> list() const;
  SessionInfo start(std::string_view station, uint64_t cols, uint64_t rows) const;
  SessionInfo stop(std::string_view station) const;
  std::vector<nlohmann::json> panes_retry(std::string_view station, int attempts) const;
  bool session_running(std::string_view station) const;
  /// Every session the multiplexer's session list names, with its state ("running" for a live
  /// one); none when the list cannot be run or ends with a failure.
  std::optional<std::map<std::string, std::string>> sessions() const;

  // Notices.
  void record_owner_input(std::string_view station) const;
  std::optional<std::chrono::steady_clock::time_point> last_owner_input(std::string_view station) const;
  /// Types a labelled notice into the station when the owner has been quiet there for 30 s and
  /// the agent is idle. Returns whether it was typed.
  bool send_line(std::string_view station, std::string_view notice) const;

 private:
  struct Shared;
  std::filesystem::path root_;
  std::string account_id_;
  std::filesystem::path program_;
  std::map<std::string, std::string> overrides_;
  StationTimings timings_;
  std::shared_ptr<Shared> shared_;
};

/// "idle", "working", "blocked" or "unknown" for a station's first pane (none: "unknown").
std::string pane_status(const nlohmann::json* pane);

/// The station's default command (none for shells). Throws "Invalid terminal station".
std::optional<std::string> station_command(std::string_view station);
/// Throws "Invalid terminal size" unless 2 <= cols <= 500 and 1 <= rows <= 300.
std::pair<uint16_t, uint16_t> size_ok(uint64_t cols, uint64_t rows);

/// The session id: FNV-1a (start value 0x14650fb0739d0383) of "<session>@<started_at>", top bit cleared.
uint64_t session_id(std::string_view session_name, std::string_view started_at);

/// The multiplexer program: beside this executable, else in `install_dir`, else the bare name
/// searched on PATH when run.
std::filesystem::path vornd_binary(const std::filesystem::path& install_dir = kInstallDir);

/// `terminal-check`.
Dispatch dispatch(const Args& args);

}  // namespace companion::terminals
