#pragma once
// The launcher behind the quarn://connect link and the per-user environment of start-up.

#include "companion/dispatch.h"

namespace companion::winlaunch {

/// Fills in the per-user environment before anything else runs: HOME from USERPROFILE when HOME
/// is missing and, when LOCALAPPDATA is set, XDG_DATA_HOME and XDG_STATE_HOME under
/// LOCALAPPDATA/QUARN. Call before any thread starts.
void prepare_env();

/// `launch [quarn://connect | quarn://connect/ | --background]`.
Dispatch dispatch(const Args& args);

}  // namespace companion::winlaunch
