#pragma once
// The companion's side of the voice program.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/relay/route.h"

namespace companion::voice {

/// Starts quarn-voice (beside this executable) detached, with listening off, unless its control
/// port already answers on 127.0.0.1:8802. Every failure is silent.
void spawn_windows_voice();

/// The /api/voice/ routes.
RouteOutcome handle(std::string_view method, std::string_view path, const nlohmann::json& body);

}  // namespace companion::voice
