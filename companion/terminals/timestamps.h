#pragma once
// Timestamps as the station records write them.

#include <chrono>
#include <string>

namespace companion::terminals {

/// RFC 3339 in UTC with "+00:00"; a fraction only when non-zero, in 3, 6 or 9 digits.
std::string rfc3339(std::chrono::system_clock::time_point when);

}  // namespace companion::terminals
