/*
 * Picks the per-user data folder from LOCALAPPDATA, XDG_DATA_HOME or HOME, in that order, and
 * builds the models folder candidate under it; default_model_dirs_from takes the folder as an
 * argument so it can be checked without touching the environment.
 */
#include "voice/platform.h"

#include <cstdlib>
#include <string_view>

namespace voice::platform {
namespace {

std::optional<std::filesystem::path> non_empty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> local_app_data() {
  // LOCALAPPDATA is taken as it is, relative or not; only XDG_DATA_HOME must be absolute.
  if (auto dir = non_empty("LOCALAPPDATA")) return dir;
  // The XDG base-directory rules ignore a relative XDG_DATA_HOME.
  if (auto dir = non_empty("XDG_DATA_HOME"); dir && dir->is_absolute()) return dir;
  // HOME=/h gives /h/.local/share.
  if (auto home = non_empty("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::vector<std::filesystem::path> default_model_dirs() { return default_model_dirs_from(local_app_data()); }

std::vector<std::filesystem::path> default_model_dirs_from(
    const std::optional<std::filesystem::path>& local_data) {
  if (!local_data) return {};
  return {*local_data / "quarn-voice" / "models"};
}

}  // namespace voice::platform
