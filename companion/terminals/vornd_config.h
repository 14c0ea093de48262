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

/// Creates the configuration file of the workspace `root` with the defaults, or patches it when it
/// is UTF-8 text that needs it, through `own_folder`. Never fails: a file that cannot be written is
/// left as it is, and nothing is written when `.quarn` is a link. Returns `config_path(root)`.
std::filesystem::path prepare_config(const std::filesystem::path& root);

/// `<root>/.quarn/vornd.toml`, the path the multiplexer is given.
std::filesystem::path config_path(const std::filesystem::path& root);

}  // namespace companion::terminals
