#pragma once
// The companion's side of the voice program: starting quarn-voice, muting its speech and
// reading its live text over loopback HTTP, and the spoken-quote route. Nothing is kept in
// memory: the muted state is the mute marker file (common/mute_marker.h).

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/core/route.h"

namespace companion::voice {

/// Starts quarn-voice (beside this executable) detached, in its speaker-only mode, unless a voice
/// program already answers on the control address (QUARN_VOICE_CTL, else 127.0.0.1:8802). The
/// server's origin is added to QUARN_VOICE_ORIGINS so the web app may call the voice ports. The
/// child is never waited for or stopped. Every failure is silent.
void spawn_windows_voice(std::string_view server_origin);

/// The /api/voice/ routes: POST quote, POST mute, GET state. Blocks for up to about 2 s on the
/// voice ports, so it runs on a worker thread. Throws common::Error with a user-facing message.
RouteOutcome handle(std::string_view method, std::string_view path, const nlohmann::json& body);

/// The live text of the voice program at the control address ("/state", then "/"), or empty.
std::string live_text(const std::string& control_address);

}  // namespace companion::voice
