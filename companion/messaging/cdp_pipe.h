#pragma once
// The browser's DevTools pipe launcher mode of the companion.

#include "companion/core/dispatch.h"

namespace companion::cdp_pipe {

/// Claims `--whatsapp-pipe-launcher BROWSER PROFILE_DIR` as the first arguments. Runs before any
/// other start-up step, with the environment exactly as inherited.
Dispatch dispatch_helper(const Args& args);

}  // namespace companion::cdp_pipe
