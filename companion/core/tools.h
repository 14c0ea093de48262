#pragma once
// The helper tools the companion relies on: their folder, PATH with it, and their install status
// as the tools installer wrote it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/core/route.h"

namespace companion::tools {

/// `<data home>/quarn-companion/tools`, where helper programs the companion relies on live; none
/// when neither XDG_DATA_HOME nor HOME is set.
std::optional<std::filesystem::path> tools_dir();

/// PATH with the companion's tools folder and its node subfolder appended when missing.
std::string tools_path();

/// The tool status object (empty when the status file is missing or not a small JSON object).
nlohmann::json status();

/// GET /api/tools/status; anything else is not mine.
RouteOutcome handle(std::string_view method, std::string_view path);

}  // namespace companion::tools
