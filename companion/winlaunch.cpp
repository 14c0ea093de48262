#include "companion/winlaunch.h"

#include <cstdlib>
#include <filesystem>

#include "common/error.h"

namespace companion::winlaunch {

void prepare_env() {
  const char* home = std::getenv("HOME");
  const char* profile = std::getenv("USERPROFILE");
  if (home == nullptr && profile != nullptr) ::setenv("HOME", profile, 1);

  // Only a Windows-style environment names a per-user local folder; elsewhere the XDG defaults
  // under HOME apply, and nothing is ever placed in the shared temporary folder.
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr) return;
  const std::filesystem::path base = std::filesystem::path(local) / "QUARN";
  if (std::getenv("XDG_DATA_HOME") == nullptr) ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  if (std::getenv("XDG_STATE_HOME") == nullptr) ::setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
}

Dispatch dispatch(const Args& args) {
  if (args.empty() || args[0] != "launch") return Dispatch::not_mine;
  if (args.size() > 1 && args[1] != "--background" && args[1] != "quarn://connect" && args[1] != "quarn://connect/")
    throw common::Error("Use launch [quarn://connect | --background]");
  throw common::Error("The launcher is not available in this build yet.");
}

}  // namespace companion::winlaunch
