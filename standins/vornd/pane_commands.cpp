#include "standins/vornd/pane_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/json.h"
#include "standins/vornd/agents.h"
#include "standins/vornd/config.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace vornd {
namespace {

// Pane user options: the agent started in the pane by `pane run`, and the status its hooks set.
constexpr const char* kAgentOption = "@vornd_agent";
constexpr const char* kStatusOption = "@vornd_status";

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

/// The error for a tmux run that failed: a stopped server says so, anything else keeps tmux's word.
common::Error tmux_failure(const Session& session, const common::ProcessResult& result,
                           std::string_view what) {
  if (!session.running()) return not_running(session);
  std::string reason = result.timed_out ? "tmux did not answer" : first_line(result.err);
  return common::Error(fmt::format("{}: {}", what, reason));
}

/// Pane ids are the ones pane list hands out (%N). Anything else would reach tmux as a target
/// of its own syntax (a session, a window, "{last}"), so it names no pane of ours.
void check_pane_id(const std::string& pane) {
  bool ok = pane.size() > 1 && pane[0] == '%' &&
            std::all_of(pane.begin() + 1, pane.end(), [](unsigned char c) { return std::isdigit(c); });
  if (!ok) throw common::Error(fmt::format("No pane {}", pane));
}

void type_into(const Session& session, const std::string& pane, const std::string& text, bool enter) {
  check_pane_id(pane);
  // -l sends the text as characters, control characters included, never as key names.
  common::ProcessResult typed = session.run_tmux({"send-keys", "-t", pane, "-l", "--", text});
  if (typed.code == 0 && enter) typed = session.run_tmux({"send-keys", "-t", pane, "Enter"});
  if (typed.code != 0 || typed.timed_out)
    throw tmux_failure(session, typed, fmt::format("Could not type into pane {}", pane));
}

std::string tmux_config(const Settings& settings) {
  return fmt::format(
      "# Written by vornd when the server starts.\n"
      "# The server stays up without sessions: a fresh session has no workspace yet.\n"
      "set -s exit-empty off\n"
      "set -g mouse {}\n",
      settings.mouse_capture ? "on" : "off");
}

}  // namespace

std::string server(const Request& request) {
  const Session& session = *request.session;
  if (session.running()) return "";
  session.prepare();
  Settings settings;
  if (const char* config = std::getenv("VORND_CONFIG_PATH")) settings = read_settings(config);
  fs::path conf = session.folder() / "tmux.conf";
  common::write_replace(conf, tmux_config(settings), 0600);

  common::ProcessCommand start = session.tmux({"-f", conf.string(), "start-server"});
  // The panes' shells inherit the server's environment. Our own settings are of no use to them;
  // the session socket is, so that a hook in a pane can reach its session.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("VORND_")) start.remove_env(std::string(entry.substr(0, entry.find('='))));
  }
  start.set_env("VORND_SOCKET_PATH", session.socket().string());
  common::ProcessResult started;
  try {
    // tmux forks the server, which leaves our streams, and returns once it listens.
    started = common::run_process(start, std::chrono::seconds(10));
  } catch (const common::Error& e) {
    throw common::Error("tmux could not be run", e);
  }
  if (started.code != 0 || started.timed_out)
    throw common::Error(
        fmt::format("Session {} could not start: {}", session.name(), first_line(started.err)));
  return "";
}

void attach(const Session& session) {
  if (!session.running()) throw not_running(session);
  // -u: the client draws UTF-8 whatever the locale of the terminal that runs it says.
  common::ProcessCommand client = session.tmux({"-u", "attach-session", "-t", kTmuxSessionTarget});
  std::vector<std::string> argv_text{client.program};
  argv_text.insert(argv_text.end(), client.args.begin(), client.args.end());
  std::vector<std::string> env_text = client.environment();
  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  for (std::string& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  std::fflush(nullptr);
  ::execvpe(client.program.c_str(), argv.data(), envp.data());
  throw common::Error::system("tmux could not be run", errno);
}

std::string workspace_create(const Request& request) {
  const Session& session = *request.session;
  std::optional<std::string> cwd, label;
  for (size_t i = 0; i < request.args.size(); i += 2) {
    const std::string& option = request.args[i];
    if (i + 1 == request.args.size()) throw UsageError(fmt::format("{} needs a value", option));
    if (option == "--cwd")
      cwd = request.args[i + 1];
    else if (option == "--label")
      label = request.args[i + 1];
    else
      throw UsageError(fmt::format("Unknown option {}", option));
  }
  if (!cwd) throw UsageError("workspace create needs --cwd FOLDER");
  std::error_code ec;
  if (!fs::is_directory(*cwd, ec)) throw common::Error(fmt::format("No such folder: {}", *cwd));
  if (!session.running()) throw not_running(session);

  // The first workspace makes the tmux session; later ones are further windows of it.
  std::vector<std::string> args;
  if (session.run_tmux({"has-session", "-t", kTmuxSessionTarget}).code == 0)
    args = {"new-window", "-t", std::string(kTmuxSessionTarget) + ":"};
  else
    args = {"new-session", "-d", "-s", kTmuxSessionName};
  args.insert(args.end(), {"-c", *cwd, "-P", "-F", "#{pane_id}"});
  if (label) args.insert(args.end(), {"-n", *label});
  common::ProcessResult created = session.run_tmux(args);
  if (created.code != 0 || created.timed_out)
    throw tmux_failure(session, created, "Could not create the workspace");
  return common::json_text({{"result", {{"root_pane", {{"pane_id", first_line(created.out)}}}}}});
}

std::string pane_list(const Request& request) {
  const Session& session = *request.session;
  common::ProcessResult listed =
      session.run_tmux({"list-panes", "-s", "-t", kTmuxSessionTarget, "-F",
                        fmt::format("#{{pane_id}}\t#{{pane_active}}\t#{{window_active}}\t#{{{}}}\t#{{{}}}",
                                    kAgentOption, kStatusOption)});
  json panes = json::array();
  if (listed.code != 0 || listed.timed_out) {
    // A server without a tmux session is up but has no workspace yet: no panes.
    if (!session.running()) throw not_running(session);
  } else {
    size_t start = 0;
    while (start < listed.out.size()) {
      size_t end = listed.out.find('\n', start);
      if (end == std::string::npos) end = listed.out.size();
      std::vector<std::string> fields;
      size_t from = start;
      for (size_t tab; (tab = listed.out.find('\t', from)) < end; from = tab + 1)
        fields.push_back(listed.out.substr(from, tab - from));
      fields.push_back(listed.out.substr(from, end - from));
      start = end + 1;
      if (fields.size() != 5) continue;
      json pane = {{"id", fields[0]},
                   {"pane_id", fields[0]},
                   {"focused", fields[1] == "1" && fields[2] == "1"},
                   {"agent", fields[3].empty() ? json(nullptr) : json(fields[3])}};
      // Only what a hook has set: a pane nobody reported on has no status at all.
      if (!fields[4].empty()) pane["agent_status"] = fields[4];
      panes.push_back(std::move(pane));
    }
  }
  return common::json_text({{"result", {{"panes", std::move(panes)}}}});
}

std::string pane_run(const Request& request) {
  const Session& session = *request.session;
  const std::string& pane = request.args[0];
  const std::string& text = request.args[1];
  type_into(session, pane, text, true);
  // Remembered for pane list; a later run (a notice typed into the agent) does not forget it.
  if (auto agent = agent_started_by(text))
    session.run_tmux({"set-option", "-p", "-t", pane, kAgentOption, std::string(*agent)});
  return "";
}

std::string pane_send_text(const Request& request) {
  type_into(*request.session, request.args[0], request.args[1], false);
  return "";
}

std::string pane_set_status(const Request& request) {
  const Session& session = *request.session;
  const std::string& pane = request.args[0];
  const std::string& status = request.args[1];
  check_pane_id(pane);
  // pane list writes one line of tab-separated fields per pane.
  bool printable = !status.empty() && std::none_of(status.begin(), status.end(),
                                                   [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (!printable) throw common::Error("A status is one line of text");
  common::ProcessResult set = session.run_tmux({"set-option", "-p", "-t", pane, kStatusOption, status});
  if (set.code != 0 || set.timed_out)
    throw tmux_failure(session, set, fmt::format("Could not set the status of pane {}", pane));
  return "";
}

}  // namespace vornd
