#pragma once
// The few settings of the configuration file (VORND_CONFIG_PATH) that change what tmux does.

#include <filesystem>

namespace vornd {

struct Settings {
  /// [ui] mouse_capture: the panes take mouse events (tmux's mouse option).
  bool mouse_capture = false;
};

/// Reads the TOML file at `path`. A missing or unreadable file, or a key of another type, gives
/// the defaults: the configuration is a preference, never a reason to refuse a session.
Settings read_settings(const std::filesystem::path& path);

}  // namespace vornd
