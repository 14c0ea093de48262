/*
 * Serves the terminal station API. station_path splits a path, decodes the station id and accepts
 * it only when station_command does not throw. handle lists every station on GET /api/terminals,
 * runs start or stop on POST, and returns nullopt for anything it does not own so that other
 * routes may take it.
 */
#include "companion/terminals/station_routes.h"

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/text.h"
#include "companion/terminals/terminals.h"

namespace companion::terminals {

using common::Error;
using nlohmann::json;

namespace {

/// A body member that is a non-negative JSON integer, else the default.
uint64_t size_member(const json& body, const char* key, uint64_t fallback) {
  if (!body.is_object()) return fallback;
  auto it = body.find(key);
  if (it == body.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // Negative numbers, floats and strings give the fallback instead of an error.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return fallback;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> station_path(std::string_view path) {
  const std::vector<std::string_view> parts = common::split(path, '/');
  // The leading slash makes parts[0] empty: "/api/terminals/x/start" splits into five parts.
  if (parts.size() != 5 || !parts[0].empty() || parts[1] != "api" || parts[2] != "terminals")
    return std::nullopt;
  std::string station;
  for (size_t i = 0; i < parts[3].size();) {
    // Only uppercase "%3A" becomes ':'; "%3a" is kept as typed and then fails the station check.
    if (parts[3].compare(i, 3, "%3A") == 0) {
      station += ':';
      i += 3;
    } else {
      station += parts[3][i++];
    }
  }
  try {
    station_command(station);
  } catch (const Error&) {
    // Not one of the eight stations: the path is not a station path.
    return std::nullopt;
  }
  return std::make_pair(station, std::string(parts[4]));
}

RouteOutcome handle(const VorndManager& stations, std::string_view method, std::string_view path,
                    const json& body) {
  if (method == "GET" && path == "/api/terminals") {
    json list = json::array();
    for (const auto& info : stations.list()) list.push_back(info.to_json());
    return list;
  }
  auto station = station_path(path);
  if (!station) return std::nullopt;
  // This is checked before the action, so a GET to an unknown action is refused as well.
  if (method != "POST") throw Error("Method not allowed");
  if (station->second == "start") {
    uint64_t cols = size_member(body, "cols", 80);
    uint64_t rows = size_member(body, "rows", 24);
    size_ok(cols, rows);
    return stations.start(station->first, cols, rows).to_json();
  }
  if (station->second == "stop") return stations.stop(station->first).to_json();
  return std::nullopt;
}

}  // namespace companion::terminals
