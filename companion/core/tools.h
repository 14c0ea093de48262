#pragma once
// The helper tools the companion relies on: their install status as the tools installer wrote it.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/core/route.h"

namespace companion::tools {

/// The tool status object (empty when the status file is missing or not a small JSON object).
nlohmann::json status();

/// GET /api/tools/status; anything else is not mine.
RouteOutcome handle(std::string_view method, std::string_view path);

}  // namespace companion::tools
