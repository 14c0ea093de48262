#pragma once
// The launcher behind the quarn://connect link and the desktop installer, and the per-user
// environment of start-up.

#include <filesystem>
#include <string>
#include <string_view>

#include "companion/core/browser_login.h"
#include "companion/core/dispatch.h"

namespace companion::winlaunch {

/// Fills in the per-user environment before anything else runs: HOME from USERPROFILE when HOME
/// is missing and, when LOCALAPPDATA is set, XDG_DATA_HOME and XDG_STATE_HOME under
/// LOCALAPPDATA/QUARN. Call before any thread starts.
void prepare_env();

/// `launch [quarn://connect | quarn://connect/ | --background]`.
Dispatch dispatch(const Args& args);

/// What a launch works with; `dispatch` takes the built-in server and this program.
struct Setup {
  /// The server of the sign-in, which is also the web app that is opened.
  std::string server;
  /// The companion started as the background `connect`; empty: this program.
  std::filesystem::path program;
  browser_login::Timing timing;
};

/// Makes sure the computer is signed in (interactive only; background needs a credentials file
/// and otherwise does nothing), that a background `connect` runs for the credentials, and, when
/// an interactive sign-in left the credentials unchanged, opens the web app. Throws common::Error.
void launch(bool background, const Setup& setup);

/// The launcher's credentials file, `<data home>/quarn-companion/<server host>.json`; creates
/// its folder. Throws common::Error: "No data folder" without XDG_DATA_HOME or HOME.
std::filesystem::path credentials(std::string_view server);

/// Whether a `connect` holds the lock on the credentials file (anyone holding it counts).
bool connection_running(const std::filesystem::path& credentials);

/// Starts `program connect --credentials PATH` detached. Throws common::Error.
void start_connection(const std::filesystem::path& program, const std::filesystem::path& credentials);

/// Starts the tools installer script beside `program` when there is one; every failure is silent.
void install_tools(const std::filesystem::path& program);

}  // namespace companion::winlaunch
