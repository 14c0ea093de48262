#pragma once
// Reason phrases of HTTP status codes, for the status lines our servers write and our messages.

#include <string_view>

namespace common {

/// The standard reason phrase of `status` ("Not Found"), or empty for a code without one here.
std::string_view http_reason(int status);

}  // namespace common
