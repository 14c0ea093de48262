#pragma once
// Where quarn-voice keeps per-user data on this platform.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace common {
struct ProcessCommand;
}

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

/// The download program's name, looked for beside the executable.
inline constexpr const char* kFetchScript = "voice-models.sh";

/// The default download program: `default_fetch_cmd_from` of the executable's folder, or the bare
/// script name when that folder cannot be found.
std::string default_fetch_cmd();
std::string default_fetch_cmd_from(const std::filesystem::path& folder);

/// The download program in use: QUARN_VOICE_MODELS_FETCH, untrimmed, when it is set and not only
/// white space; else `default_fetch_cmd()`.
std::string fetch_cmd_from_env();

struct FetchSpec {
  std::string program;
  std::vector<std::string> args;
};

/// A fetch command whose name ends in ".ps1" (in any letter case) runs through PowerShell;
/// anything else is the program's path itself, never split at spaces.
FetchSpec fetch_command_spec(const std::string& fetch_command);
common::ProcessCommand fetch_command(const std::string& fetch_command);

/// Where rendered speech goes: `<local data folder>/quarn/tts-render`, or, without a local data
/// folder, `<system temporary folder>/quarn-tts-render-<uid>`. Created private to this user.
std::filesystem::path tts_render_dir();

}  // namespace voice::platform
