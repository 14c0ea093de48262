#pragma once
// Video and audio edits of workspace files. For now: the history folder they share with the file
// history.

#include <filesystem>

namespace companion::video {

/// `<root>/inbox/.history`, created with its missing parents. Throws common::Error: "history folder
/// is a link; refusing" when it exists as a link, else the system's error when it cannot be made.
std::filesystem::path history_dir(const std::filesystem::path& root);

}  // namespace companion::video
