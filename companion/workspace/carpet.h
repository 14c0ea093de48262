#pragma once
// The byte-level file routes: ranged reads, file status and the five upload routes, plus the
// small readers of query parameters and body members they share.
//
// Blocking: the chosen route runs to completion inside `handle`.

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/core/route.h"

namespace companion::carpet {

/// GET /api/files/range and /api/files/stat; POST /api/files/upload/begin, chunk, finish and
/// abort; GET /api/files/upload/status. Anything else is not mine. Failures throw common::Error.
RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const nlohmann::json& body);

/// The first query parameter `name` of a request path, form-decoded; none when absent or when the
/// path does not parse.
std::optional<std::string> query(std::string_view path, std::string_view name);

/// The string member `name` of `body`. Throws common::Error("<name> required").
std::string s(const nlohmann::json& body, std::string_view name);

/// The member `name` of `body` when it is a non-negative integer within 64 bits, written without a
/// decimal point or exponent. Throws common::Error("<name> required").
uint64_t n(const nlohmann::json& body, std::string_view name);

/// Milliseconds since the Unix epoch, the sub-millisecond part dropped; 0 before 1970.
uint64_t mtime_ms(const timespec& time);

}  // namespace companion::carpet
