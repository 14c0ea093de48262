#pragma once
// Notices about new messages of chosen people, typed into a terminal station.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/relay/route.h"

namespace companion::message_push {

/// Cleans a text for one line of a terminal: control, zero-width, direction and white-space
/// characters are separators, a run of them becomes one blank (none at the start), the ends are
/// trimmed, and at most `max_chars` characters (code points) remain.
std::string sanitize_message_text(std::string_view text, size_t max_chars);

/// POST /api/push/targets.
RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const nlohmann::json& body);

}  // namespace companion::message_push
