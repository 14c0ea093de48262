#pragma once
// Video and audio edits of workspace files. For now: the history folder they share with the file
// history.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/route.h"

namespace companion::video {

/// `<root>/inbox/.history`, created with its missing parents. Throws common::Error: "history folder
/// is a link; refusing" when it exists as a link, else the system's error when it cannot be made.
std::filesystem::path history_dir(const std::filesystem::path& root);

/// POST /api/files/video/edit and GET /api/files/video/status.
RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const nlohmann::json& body);

}  // namespace companion::video
