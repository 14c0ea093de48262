#pragma once
// Registering the memory server with the coding agents: the `agent-setup` command.

#include <filesystem>
#include <string>

#include "companion/dispatch.h"

namespace companion::agentsetup {

/// Runs the setup on a detached thread and prints its report lines to standard error.
void spawn(std::filesystem::path vornd, std::filesystem::path data_root, std::string server, std::string device_id);

/// `agent-setup --credentials PATH`.
Dispatch dispatch(const Args& args);

}  // namespace companion::agentsetup
