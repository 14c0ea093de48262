#pragma once
// The commands that work on one session: its server, its attached client, its workspaces (tmux
// windows) and their panes. A pane reports an agent status only after `pane set-status` set one.

#include <string>

#include "standins/vornd/command.h"

namespace vornd {

/// Brings the session's tmux server up (nothing when it runs) and returns once it answers.
std::string server(const Request& request);
/// Replaces this process with a tmux client attached to the session, in this terminal.
[[noreturn]] void attach(const Session& session);
/// --cwd FOLDER [--label LABEL]: a new workspace; answers the id of its first pane.
std::string workspace_create(const Request& request);
std::string pane_list(const Request& request);
/// PANE TEXT: types the text, then Enter.
std::string pane_run(const Request& request);
/// PANE TEXT: types the text as it is, control characters included.
std::string pane_send_text(const Request& request);
/// PANE STATUS: the agent status pane list reports for the pane from now on.
std::string pane_set_status(const Request& request);

}  // namespace vornd
