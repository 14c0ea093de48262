/*
 * Implements the `launch` command. It finds the per-server credentials file, signs in when
 * launched interactively, and starts a detached `connect` unless something already holds the lock
 * on that file. It then starts the tools installer beside the program and may open the web app.
 * prepare_env runs first, at start-up, so that credentials and the tools folder resolve under the
 * same data home. The credentials file and its lock are what a launch and a running connection
 * share.
 */
#include "companion/core/winlaunch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/process.h"
#include "common/url.h"
#include "common/utf8.h"
#include "companion/core/pairing.h"
#include "companion/core/platform.h"

#ifndef QUARN_DEFAULT_SERVER
#define QUARN_DEFAULT_SERVER "https://app.quarn.example/"
#endif

namespace companion::winlaunch {

namespace fs = std::filesystem;
using common::Error;

void prepare_env() {
  const char* home = std::getenv("HOME");
  const char* profile = std::getenv("USERPROFILE");
  // An existing HOME is never replaced; the overwrite flag matters only because each setenv here
  // runs when the variable is unset.
  if (home == nullptr && profile != nullptr) ::setenv("HOME", profile, 1);

  // Only a Windows-style environment names a per-user local folder; elsewhere the XDG defaults
  // under HOME apply, and nothing is ever placed in the shared temporary folder.
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr) return;
  const fs::path base = fs::path(local) / "QUARN";
  // For example LOCALAPPDATA "/x" gives XDG_DATA_HOME "/x/QUARN/data" and XDG_STATE_HOME
  // "/x/QUARN/state".
  if (std::getenv("XDG_DATA_HOME") == nullptr) ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  if (std::getenv("XDG_STATE_HOME") == nullptr) ::setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
}

namespace {

fs::path own_program() {
  std::error_code ec;
  // Reads the link the Linux proc file system keeps to the running executable; a failure becomes a
  // common::Error carrying the system error.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error::system(ec.value(), "/proc/self/exe");
  return exe;
}

std::optional<std::string> bytes_of(const fs::path& path) {
  try {
    // A missing file and an unreadable one both become nullopt, so launch treats them alike when
    // comparing before and after the sign-in.
    return common::read_file(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string computer_name() {
  const char* name = std::getenv("COMPUTERNAME");
  // An unset or non-UTF-8 name falls back to the fixed label, which the sign-in then sends as the
  // device name.
  if (name == nullptr || !common::is_valid_utf8(name)) return "Windows Computer";
  return name;
}

}  // namespace

fs::path credentials(std::string_view server) {
  const common::Url origin = pairing::origin(server);
  // Start-up names the data home only in a Windows-style environment; elsewhere it is the XDG
  // default under HOME, where the rest of the companion keeps its data too.
  fs::path base;
  if (const char* data_home = std::getenv("XDG_DATA_HOME")) {
    base = data_home;
  } else if (const char* home = std::getenv("HOME")) {
    base = fs::path(home) / ".local/share";
  } else {
    throw Error("No data folder");
  }
  const fs::path folder = base / "quarn-companion";
  std::error_code ec;
  // The folder is created before anyone checks for the file, so a background launch without
  // credentials still leaves it behind.
  fs::create_directories(folder, ec);
  if (ec) throw Error::system(ec.value(), folder);
  return folder / (origin.host.value_or("") + ".json");
}

bool connection_running(const fs::path& credentials) {
  const int fd = ::open(credentials.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // When the lock is free the probe takes it itself; closing the descriptor releases it again, so
  // the file stays unlocked afterwards.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

void start_connection(const fs::path& program, const fs::path& credentials) {
  try {
    common::spawn_detached(
        common::ProcessCommand(program.string(), {"connect", "--credentials", credentials.string()}));
  } catch (const Error& e) {
    // The spawn failure stays as the inner message, giving a two-entry chain with this text
    // outermost.
    throw Error("Could not start the QUARN connection", e);
  }
}

void install_tools(const fs::path& program) {
  try {
    const fs::path script = program.parent_path() / "tools-install.ps1";
    std::error_code ec;
    // An error from exists counts as no script, so the launch goes on without the installer.
    if (!fs::exists(script, ec)) return;
    common::spawn_detached(
        common::ProcessCommand("powershell", {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                              "-ExecutionPolicy", "Bypass", "-File", script.string()}));
  } catch (const Error&) {
    // The installer is a convenience; the connection works without it.
  }
}

void launch(bool background, const Setup& setup) {
  const fs::path path = credentials(setup.server);
  bool changed = false;
  if (background) {
    struct stat st {};
    // Without a credentials file a background launch stops here: no sign-in, no connection, no
    // installer, no web page.
    if (::stat(path.c_str(), &st) != 0) return;
  } else {
    // The snapshot shows whether the sign-in rewrote the credentials; no file before and a written
    // file after counts as changed.
    const std::optional<std::string> before = bytes_of(path);
    browser_login::login(setup.server, computer_name(), path, true, setup.timing);
    changed = bytes_of(path) != before;
  }
  // A failed start throws past install_tools, so the installer runs only after a connection was
  // started.
  if (!connection_running(path)) {
    const fs::path program = setup.program.empty() ? own_program() : setup.program;
    start_connection(program, path);
    install_tools(program);
  }
  // A sign-in that wrote new credentials has already shown its own browser page, so the web app
  // opens only when the credentials stayed the same.
  if (!background && !changed) {
    try {
      common::spawn_detached(platform::url_opener(setup.server));
    } catch (const Error&) {
      // The sign-in is done and the agent runs; only the convenience of the open page is lost.
    }
  }
}

Dispatch dispatch(const Args& args) {
  // Arguments past the second are not examined, so `launch --background ignored` is accepted.
  if (args.empty() || args[0] != "launch") return Dispatch::not_mine;
  if (args.size() > 1 && args[1] != "--background" && args[1] != "quarn://connect" &&
      args[1] != "quarn://connect/")
    throw Error("Use launch [quarn://connect | --background]");
  // The empty program makes launch use this executable, and the default-constructed timing governs
  // the sign-in.
  launch(args.size() > 1 && args[1] == "--background", Setup{QUARN_DEFAULT_SERVER, {}, {}});
  return Dispatch::done;
}

}  // namespace companion::winlaunch
