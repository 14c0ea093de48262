/*
 * Builds terminal stations in a scratch folder for tests: the constructor points HOME and TMPDIR
 * into it, creates the home, tmp and ws folders, writes an executable fake agent script, and gives
 * the manager short timings. Stations named at construction run that script instead of their usual
 * command. screen reads a pane through the session's tmux socket under the scratch home, and
 * screen_shows and listed poll until a condition holds. The destructor stops every known station.
 */
#include "companion/testing/real_stations.h"

#include <chrono>

#include "common/error.h"
#include "common/process.h"
#include "common/testing/wait.h"

namespace companion::test {

namespace fs = std::filesystem;

namespace {

const fs::path kVornd = fs::path(QUARN_BIN_DIR) / "vornd";

std::map<std::string, std::string> agent_overrides(const fs::path& dir,
                                                   std::initializer_list<std::string_view> stations) {
  // A login shell in the pane rebuilds PATH from the system profile, so the fake agent is named
  // by its full path through the profile's override, as a user's terminals.toml may do.
  std::map<std::string, std::string> overrides;
  // Every listed station maps to the same script path; a repeated station is emplaced once.
  for (std::string_view station : stations) overrides.emplace(station, (dir / "agents/claude").string());
  return overrides;
}

}  // namespace

// The member initialisers rely on declaration order: dir_ is declared first, so its path already
// exists when the environment overrides and the manager are built from it.
RealStations::RealStations(std::initializer_list<std::string_view> agent_stations)
    : home_("HOME", (dir_ / "home").c_str()),
      tmpdir_("TMPDIR", (dir_ / "tmp").c_str()),
      manager_(terminals::VorndManager(dir_ / "ws", "https://app.example/:device", kVornd)
                   .with_overrides(agent_overrides(dir_.path(), agent_stations))) {
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "tmp");
  fs::create_directories(dir_ / "ws");
  // A fake agent: it says who it is and then reports itself idle through the pane hook.
  common::test::write_text(dir_ / "agents/claude", "#!/bin/sh\necho fake-claude-started\n\"" +
                                                       kVornd.string() +
                                                       "\" pane set-status \"$TMUX_PANE\" idle\nexec sh\n");
  // The script must be executable to run in a pane; this replaces its permissions with read, write
  // and execute for the owner only.
  fs::permissions(dir_ / "agents/claude", fs::perms::owner_all);
  manager_.set_timings({.start_poll = std::chrono::milliseconds(50),
                        .start_checks = 100,
                        .retry_step = std::chrono::milliseconds(10),
                        .owner_hold = std::chrono::seconds(30)});
}

RealStations::~RealStations() {
  // A common::Error from one station is swallowed so the remaining stations are still stopped and
  // the destructor does not throw.
  for (const char* station : terminals::kStations) {
    try {
      manager_.stop(station);
    } catch (const common::Error&) {
    }
  }
}

std::string RealStations::screen(std::string_view station) const {
  const fs::path socket =
      dir_ / "home/.config/vornd/sessions" / manager_.session_name(station) / "vornd.sock";
  common::ProcessCommand cmd("tmux", {"-S", socket.string(), "capture-pane", "-p", "-J"});
  // TMUX is removed from the child's environment so a surrounding tmux session's value does not
  // reach this command.
  cmd.remove_env("TMUX");
  return common::run_process(cmd).out;
}

bool RealStations::screen_shows(std::string_view station, const std::string& text) const {
  // Each poll spawns a fresh tmux capture, so the check sees the screen as it stands at that
  // moment.
  return common::test::wait_until([&] { return screen(station).find(text) != std::string::npos; });
}

bool RealStations::listed(std::string_view station) const {
  return common::test::wait_until([&] {
    for (const auto& info : manager_.list())
      if (info.station_id == station) return true;
    return false;
  });
}

}  // namespace companion::test
