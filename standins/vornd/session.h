#pragma once
// Where a vornd session lives and how its tmux server is reached. Each session is one tmux
// server; its folder is <config>/vornd/sessions/<name> and its socket is vornd.sock in there.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/process.h"

namespace vornd {

/// <XDG_CONFIG_HOME or HOME/.config>/vornd. Throws common::Error when neither is set.
std::filesystem::path vornd_home();

/// The folder holding one subfolder per session.
std::filesystem::path sessions_dir();

/// The socket tmux binds for the session socket path `socket`. A Unix socket path holds at most
/// 107 bytes, so a longer one stands for a short hashed name in a private folder under the
/// temporary folder (see Session::prepare). Touches nothing but reads a link left by prepare.
std::filesystem::path bindable_socket(const std::filesystem::path& socket);

/// One session: its name, its folder and the socket of its tmux server.
class Session {
 public:
  /// The session of that name. Throws common::Error for a name that is no folder name.
  static Session named(const std::string& name);
  /// The session whose socket path is `socket` (the VORND_SOCKET_PATH form).
  static Session at_socket(const std::filesystem::path& socket);

  const std::string& name() const { return name_; }
  const std::filesystem::path& folder() const { return folder_; }
  /// The session socket path as clients name it (vornd.sock in the folder).
  const std::filesystem::path& socket() const { return socket_; }
  /// The socket the tmux server binds: socket() itself, or the short socket it links to.
  const std::filesystem::path& bindable() const { return bindable_; }

  /// Creates the session folder and, for a long socket path, the private folder of the short
  /// socket and the link from the long path to it, so that the session socket path exists once
  /// the server is up. Throws common::Error.
  void prepare() const;

  /// A tmux command for this session's server, the arguments passed literally. TMUX and TMUX_PANE are
  /// removed, because tmux refuses to nest when it believes it runs inside one of its own panes.
  common::ProcessCommand tmux(std::vector<std::string> args) const;
  /// Runs tmux to its end with both streams captured.
  common::ProcessResult run_tmux(std::vector<std::string> args) const;
  /// True when this session's tmux server is up.
  bool running() const;

 private:
  Session(std::string name, std::filesystem::path folder, std::filesystem::path socket);

  std::string name_;
  std::filesystem::path folder_;
  std::filesystem::path socket_;
  std::filesystem::path bindable_;
};

/// The failure of a command that needs the session's server up.
common::Error not_running(const Session& session);

/// The one tmux session inside each server, by name and as an exact-match target.
inline constexpr const char* kTmuxSessionName = "vornd";
inline constexpr const char* kTmuxSessionTarget = "=vornd";

}  // namespace vornd
