#pragma once
// The running program's diagnostic line.

#include <string_view>

namespace voice {

/// Writes "[quarn-voice] ", `message` and a line feed to standard error as one write, so that
/// lines from different threads never interleave. Any thread may call it; failures are ignored.
void log(std::string_view message);

}  // namespace voice
