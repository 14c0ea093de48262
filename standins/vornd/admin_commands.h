#pragma once
// The commands over every session of the user, and the agents' integration state.

#include <string>

#include "standins/vornd/command.h"

namespace vornd {

/// One line per session folder: its name, a blank, "running" or "stopped".
std::string session_list(const Request& request);
/// NAME: ends the session's tmux server and every pane in it.
std::string session_stop(const Request& request);
/// NAME: stops the session when it runs and removes its folder.
std::string session_delete(const Request& request);
/// One line per known agent: its name, ": ", "installed" or "not installed".
std::string integration_status(const Request& request);
/// AGENT: marks the agent's integration as installed.
std::string integration_install(const Request& request);

}  // namespace vornd
