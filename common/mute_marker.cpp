/*
 * Finds the folder for per-user state from environment variables and builds the mute marker's path
 * under it; voice_muted checks only whether that path exists.
 */
#include "common/mute_marker.h"

#include <cstdlib>

namespace common {

std::optional<std::filesystem::path> state_folder() {
  if (const char* state = std::getenv("XDG_STATE_HOME")) {
    const std::filesystem::path path(state);
    // A relative XDG_STATE_HOME, the empty string included, is ignored and the search falls
    // through to HOME.
    if (path.is_absolute()) return path;
  }
  // HOME is used as set, relative or not.
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".local/state";
  if (const char* local = std::getenv("LOCALAPPDATA")) return std::filesystem::path(local);
  return std::nullopt;
}

std::optional<std::filesystem::path> mute_marker() {
  std::optional<std::filesystem::path> folder = state_folder();
  if (!folder) return std::nullopt;
  return *folder / "quarn" / "voice-muted";
}

bool voice_muted() {
  const std::optional<std::filesystem::path> marker = mute_marker();
  std::error_code ec;
  // Any error from exists, such as a folder that cannot be read, leaves ec set and counts as not
  // muted.
  return marker && std::filesystem::exists(*marker, ec);
}

}  // namespace common
