/*
 * Checks station_path with escaped colons, plain colons, an id that station_command refuses,
 * lowercase escapes, an extra segment and a missing leading slash; each of the last four yields
 * nullopt.
 */
#include "companion/terminals/station_routes.h"

#include <gtest/gtest.h>

namespace companion::terminals {
namespace {

TEST(StationRoutesTest, StationPaths) {
  struct Case {
    const char* path;
    std::optional<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"/api/terminals/ai%3Aleft%3A1/start", std::make_pair("ai:left:1", "start")},
      {"/api/terminals/right:pty:4/stop", std::make_pair("right:pty:4", "stop")},
      {"/api/terminals/ai%3Aleft%3A5/start", std::nullopt},
      {"/api/terminals/ai%3aleft%3a1/start", std::nullopt},
      {"/api/terminals/ai%3Aleft%3A1/start/x", std::nullopt},
      {"api/terminals/ai%3Aleft%3A1/start", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(station_path(c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace companion::terminals
