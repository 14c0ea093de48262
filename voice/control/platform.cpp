/*
 * Works out per-user folders and the model-download command from environment variables.
 * local_app_data picks the data folder that default_model_dirs and tts_render_dir build on.
 * fetch_cmd_from_env chooses the download program, and fetch_command_spec and fetch_command turn
 * it into a process to run. The *_from variants take their input as an argument instead of reading
 * the environment or the executable's folder.
 */
#include "voice/control/platform.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "common/error.h"
#include "common/process.h"
#include "common/text.h"
#include "common/utf8.h"
#include "voice/control/env.h"
#include "voice/control/unicode.h"

namespace voice::platform {
namespace {

// An unset variable and one set to an empty string are treated alike, so an empty LOCALAPPDATA
// falls through to the next candidate.
std::optional<std::filesystem::path> non_empty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> local_app_data() {
  // LOCALAPPDATA is taken as it stands, even when relative; only XDG_DATA_HOME must be absolute.
  if (auto dir = non_empty("LOCALAPPDATA")) return dir;
  // The XDG base-directory rules ignore a relative XDG_DATA_HOME.
  if (auto dir = non_empty("XDG_DATA_HOME"); dir && dir->is_absolute()) return dir;
  // Example: HOME=/h with the other two unset or empty gives /h/.local/share.
  if (auto home = non_empty("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::vector<std::filesystem::path> default_model_dirs() { return default_model_dirs_from(local_app_data()); }

std::vector<std::filesystem::path> default_model_dirs_from(
    const std::optional<std::filesystem::path>& local_data) {
  // Without a data folder the list is empty, so no relative "quarn-voice/models" is ever offered
  // as a candidate.
  if (!local_data) return {};
  return {*local_data / "quarn-voice" / "models"};
}

std::string default_fetch_cmd() {
  try {
    // executable_dir may throw common::Error; the bare script name is returned then, which
    // fetch_command later turns into "./voice-models.sh".
    return default_fetch_cmd_from(common::executable_dir());
  } catch (const common::Error&) {
    return kFetchScript;
  }
}

std::string default_fetch_cmd_from(const std::filesystem::path& folder) {
  // Example: folder /opt/quarn gives "/opt/quarn/voice-models.sh".
  return (folder / kFetchScript).string();
}

std::string fetch_cmd_from_env() {
  const auto fetch = env_text("QUARN_VOICE_MODELS_FETCH");
  // A value of only white space falls back to the default; any other value is kept whole, e.g. "
  // /x.sh " stays " /x.sh ".
  return fetch && !unicode::trim(*fetch).empty() ? *fetch : default_fetch_cmd();
}

FetchSpec fetch_command_spec(const std::string& fetch_command) {
  // ascii_lower makes ".PS1" match as well; only the ending counts, so "models.ps1.bak" is not run
  // through PowerShell. The script path goes last, after -File.
  if (common::ascii_lower(fetch_command).ends_with(".ps1"))
    return {"powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", fetch_command}};
  return {fetch_command, {}};
}

common::ProcessCommand fetch_command(const std::string& fetch_command) {
  FetchSpec how = fetch_command_spec(fetch_command);
  // The "./" prefix is relative to the working directory of the run; "powershell" is left bare so
  // it is still found by name.
  common::ProcessCommand command(std::move(how.program), std::move(how.args));
  // A bare name would be searched on PATH; the fetch command names a file, as a path does.
  if (command.program.find('/') == std::string::npos && command.program != "powershell")
    command.program = "./" + command.program;
  return command;
}

std::filesystem::path tts_render_dir() {
  if (auto data = local_app_data()) return *data / "quarn" / "tts-render";
  // The effective user id keeps users apart in a shared temporary folder, e.g. uid 1000 gives
  // "quarn-tts-render-1000".
  return std::filesystem::temp_directory_path() / ("quarn-tts-render-" + std::to_string(::geteuid()));
}

}  // namespace voice::platform
