#pragma once
// Test support: terminal stations on the tmux-backed multiplexer stand-in, in a scratch HOME, with
// a fake agent that reports itself idle.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/testing/temp_dir.h"
#include "companion/terminals/terminals.h"

namespace companion::test {

class RealStations {
 public:
  /// `agent_stations` run the fake agent instead of their usual command.
  explicit RealStations(std::initializer_list<std::string_view> agent_stations);
  /// Stops every station.
  ~RealStations();
  RealStations(const RealStations&) = delete;
  RealStations& operator=(const RealStations&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path workspace() const { return dir_ / "ws"; }
  terminals::VorndManager& manager() { return manager_; }

  /// The station's visible screen, lines joined.
  std::string screen(std::string_view station) const;
  /// Waits up to 20 s for `text` to show on the station's screen.
  bool screen_shows(std::string_view station, const std::string& text) const;
  /// Waits up to 20 s for the station to be listed (its agent has reported).
  bool listed(std::string_view station) const;

 private:
  common::test::TempDir dir_;
  common::test::ScopedEnv home_;
  common::test::ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};
  common::test::ScopedEnv tmpdir_;
  common::test::ScopedEnv tmux_{"TMUX", nullptr};
  terminals::VorndManager manager_;
};

}  // namespace companion::test
