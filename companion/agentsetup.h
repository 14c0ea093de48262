#pragma once
// Registering the memory server with the coding agents: the `agent-setup` command.

#include "companion/dispatch.h"

namespace companion::agentsetup {

/// `agent-setup --credentials PATH`.
Dispatch dispatch(const Args& args);

}  // namespace companion::agentsetup
