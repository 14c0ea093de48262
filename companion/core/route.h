#pragma once
// How a request handler answers the web app: not mine, a value, or an error.
//
// Every handler decides from the method and path alone whether a request is its own. It
// returns std::nullopt for "not mine", a JSON value for success (status 200), and throws
// common::Error for failure (status 400 with the outermost message). Handlers block; the relay
// runs each request on a worker thread, so a slow handler delays only its own reply.

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace companion {

using RouteOutcome = std::optional<nlohmann::json>;

}  // namespace companion
