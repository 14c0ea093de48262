/*
 * Maps an HTTP status code to its reason phrase by binary search over a fixed table sorted by
 * code, returning an empty view for any code the table lacks.
 */
#include "common/http_status.h"

#include <algorithm>
#include <array>
#include <utility>

namespace common {

std::string_view http_reason(int status) {
  // Entries must stay sorted ascending by code, because the lookup below binary-searches them.
  static constexpr std::array<std::pair<int, std::string_view>, 33> kReasons{{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  }};
  auto it = std::lower_bound(kReasons.begin(), kReasons.end(), status,
                             [](const auto& entry, int code) { return entry.first < code; });
  // lower_bound gives the first entry whose code is not below status; for 299 that is 301, which
  // does not match, so the result is empty.
  return it != kReasons.end() && it->first == status ? it->second : std::string_view();
}

}  // namespace common
