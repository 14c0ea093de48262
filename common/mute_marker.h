#pragma once
// Where the voice's mute marker lies. The companion creates and removes it when the owner mutes
// or unmutes the voice; quarn-voice speaks nothing while it exists. Both programs find it here.

#include <filesystem>
#include <optional>

namespace common {

/// The state folder: XDG_STATE_HOME when it is an absolute path, else HOME joined with
/// ".local/state", else LOCALAPPDATA; none when none of them is set.
std::optional<std::filesystem::path> state_folder();

/// `<state folder>/quarn/voice-muted`, or none without a state folder.
std::optional<std::filesystem::path> mute_marker();

/// Whether the mute marker exists now (false without a state folder).
bool voice_muted();

}  // namespace common
