#pragma once
// Previews of Office files and images, and spreadsheets as tables.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/route.h"

namespace companion::preview {

/// POST /api/files/preview and GET /api/files/table.
RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const nlohmann::json& body);

}  // namespace companion::preview
