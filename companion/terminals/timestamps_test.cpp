/*
 * Checks rfc3339 at noon UTC plus no fraction, a millisecond, a microsecond and a nanosecond
 * offset, one per fraction width.
 */
#include "companion/terminals/timestamps.h"

#include <gtest/gtest.h>

namespace companion::terminals {
namespace {

TEST(TimestampsTest, StampTimeFormat) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 1 / 1} + hours{12};
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2026-01-01T12:00:00+00:00"},
      {milliseconds{120}, "2026-01-01T12:00:00.120+00:00"},
      {microseconds{5}, "2026-01-01T12:00:00.000005+00:00"},
      {nanoseconds{7}, "2026-01-01T12:00:00.000000007+00:00"},
  };
  // Each case exercises a different branch: no fraction, then 3, 6 and 9 digits.
  for (const auto& c : cases) EXPECT_EQ(rfc3339(system_clock::time_point(base + c.extra)), c.text);
}

}  // namespace
}  // namespace companion::terminals
