#pragma once
// Programs a test started that outlive it: multiplexer servers and their panes, browsers, office
// programs, fake servers. Everything a test starts lives in, or is configured to use, the test's
// scratch folder, so what still points into that folder when the test ends is a leftover.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace common::test {

/// Processes other than this one whose working folder, program file or any environment value
/// lies in `dir`, or that hold a listening Unix socket inside it. Processes whose files this
/// user cannot read are not seen.
std::vector<pid_t> processes_under(const std::filesystem::path& dir);

/// Whether `pid` has exited (or never ran); an exited child that is not reaped yet counts.
bool has_ended(pid_t pid);

/// Ends every process `processes_under(dir)` names: SIGTERM first (a tmux server then hangs up
/// its panes), SIGKILL to whatever still runs after `grace`; returns once they are gone or
/// zombies. Called by TempDir before it removes its folder.
void end_processes_under(const std::filesystem::path& dir,
                         std::chrono::milliseconds grace = std::chrono::seconds(3));

}  // namespace common::test
