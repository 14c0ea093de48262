#pragma once
// The workspace's routes in their order: upload and ranged reads, history, video, preview, and
// last the plain file routes (listing, text read, text write).
//
// Blocking: the chosen route runs to completion on the calling request's thread.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/core/route.h"

namespace companion::workspace {

/// Every workspace route under `root`. A path that does not parse as a URL path fails before any
/// route is asked; anything no route claims is not mine. Failures throw common::Error.
RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const nlohmann::json& body);

}  // namespace companion::workspace
