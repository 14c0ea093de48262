#pragma once
// The multiplexer's configuration file in a workspace: written with our defaults when missing,
// and patched so that the terminal never captures the mouse.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace companion::terminals {

/// The multiplexer configuration with mouse capture forced off, or nullopt when it needs no change.
std::optional<std::string> patch_config(std::string_view text);

/// Creates `path` with the defaults, or patches it when it is UTF-8 text that needs it. Never
/// fails: a file that cannot be written is left as it is. Returns `path`.
std::filesystem::path prepare_config(const std::filesystem::path& path);

}  // namespace companion::terminals
