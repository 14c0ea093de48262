#pragma once
// The terminal station routes: the station list and starting or stopping one station.
//
// Blocking: starting a station waits for its multiplexer; the relay runs this on a worker.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "companion/core/route.h"

namespace companion::terminals {

class VorndManager;

/// (station id, action) of "/api/terminals/<station>/<action>", or nothing.
std::optional<std::pair<std::string, std::string>> station_path(std::string_view path);

/// GET /api/terminals and POST /api/terminals/<station>/start or stop. A station path with
/// another method fails with "Method not allowed"; anything else is not mine.
RouteOutcome handle(const VorndManager& stations, std::string_view method, std::string_view path,
                    const nlohmann::json& body);

}  // namespace companion::terminals
