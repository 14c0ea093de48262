#pragma once
// How a request handler answers the web app: not mine, a value, or an error.
//
// Every handler decides from the method and path alone whether a request is its own. It
// returns std::nullopt for "not mine", a JSON value for success (status 200), and throws
// common::Error for failure (status 400 with the outermost message). Handlers block; the relay
// runs each request on a worker thread, so a slow handler delays only its own reply.

#include <cstddef>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace companion {

using RouteOutcome = std::optional<nlohmann::json>;

/// The largest text message the relay carries in one frame, either way.
inline constexpr size_t kMaxRelayFrameBytes = 2'100'000;
/// The largest reply body that still fits one frame with its envelope and the longest request id.
/// A handler whose reply could grow past it counts before it builds, and refuses.
inline constexpr size_t kMaxReplyBodyBytes = kMaxRelayFrameBytes - 1'000;

}  // namespace companion
