#pragma once
// Where quarn-voice keeps per-user data on this platform.

#include <filesystem>
#include <optional>
#include <vector>

namespace voice::platform {

/// The per-user local data folder: LOCALAPPDATA when set, else XDG_DATA_HOME when set to an
/// absolute path, else ~/.local/share under HOME. Empty values count as unset; none when no
/// variable gives a folder.
std::optional<std::filesystem::path> local_app_data();

/// The candidate models folders: `default_model_dirs_from(local_app_data())`.
std::vector<std::filesystem::path> default_model_dirs();

/// With a local data folder, the single candidate `<folder>/quarn-voice/models`; without, none.
std::vector<std::filesystem::path> default_model_dirs_from(
    const std::optional<std::filesystem::path>& local_data);

}  // namespace voice::platform
