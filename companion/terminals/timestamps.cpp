/*
 * Formats an instant as UTC date-time text with a "+00:00" offset, adding a fraction only when
 * there is one, in the fewest of 3, 6 or 9 digits that holds it exactly.
 */
#include "companion/terminals/timestamps.h"

#include <ctime>

#include <fmt/format.h>

namespace companion::terminals {

std::string rfc3339(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  // floor, not truncation, keeps the fraction in [0, 1 s) for instants before the epoch too.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // 120 ms is 120000000 ns, a whole number of ms, giving ".120"; 5 µs gives ".000005"; 7 ns
    // gives ".000000007".
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

}  // namespace companion::terminals
