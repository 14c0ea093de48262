/*
 * Runs the session and integration commands that need no session of their own. Session state lives
 * in the folders under sessions_dir() and in each server's own answer to running(), so listing and
 * stopping ask tmux once per session. Integration state is a file of agent names under
 * vornd_home(), read whole by installed_integrations and rewritten whole by integration_install,
 * sorted and without duplicates.
 */
#include "standins/vornd/admin_commands.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/durable_file.h"
#include "standins/vornd/agents.h"

namespace fs = std::filesystem;

namespace vornd {
namespace {

/// The agents whose integration is installed, one name a line.
fs::path integrations_file() { return vornd_home() / "integrations"; }

std::set<std::string, std::less<>> installed_integrations() {
  std::set<std::string, std::less<>> names;
  std::error_code ec;
  // A missing file, or one whose existence cannot be checked, means no agent is installed.
  if (!fs::exists(integrations_file(), ec)) return names;
  std::string text = common::read_file(integrations_file());
  size_t start = 0;
  while (start < text.size()) {
    // A last line without '\n' ends at the end of the text; empty lines, as in "a\n\nb", add no
    // name.
    size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) names.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

void stop_server(const Session& session) {
  session.run_tmux({"kill-server"});
  // The result of kill-server is not checked; asking the server again is what decides success.
  if (session.running()) throw common::Error(fmt::format("Session {} is still running", session.name()));
}

}  // namespace

std::string session_list(const Request&) {
  std::error_code ec;
  fs::path dir = sessions_dir();
  std::vector<std::string> names;
  // A folder that cannot be read ends the listing quietly with what was found; only subfolders
  // count as sessions.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (std::error_code kind; it->is_directory(kind)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names)
    out += fmt::format("{} {}\n", name, Session::named(name).running() ? "running" : "stopped");
  return out;
}

std::string session_stop(const Request& request) {
  Session session = Session::named(request.args[0]);
  // Stopping a stopped session is an error here, unlike session delete, which only stops a running
  // one.
  if (!session.running()) throw not_running(session);
  stop_server(session);
  return "";
}

std::string session_delete(const Request& request) {
  Session session = Session::named(request.args[0]);
  std::error_code ec;
  if (!fs::is_directory(session.folder(), ec))
    throw common::Error(fmt::format("No session {}", session.name()));
  if (session.running()) stop_server(session);
  // tmux leaves its socket file behind; a short socket lives outside the folder.
  if (session.bindable() != session.socket()) fs::remove(session.bindable(), ec);
  fs::remove_all(session.folder(), ec);
  if (ec) throw common::Error::system(ec.value(), session.folder());
  return "";
}

std::string integration_status(const Request&) {
  auto installed = installed_integrations();
  std::string out;
  for (const Agent& agent : kAgents)
    out +=
        fmt::format("{}: {}\n", agent.name, installed.contains(agent.name) ? "installed" : "not installed");
  return out;
}

std::string integration_install(const Request& request) {
  const std::string& name = request.args[0];
  bool known = std::any_of(std::begin(kAgents), std::end(kAgents),
                           [&](const Agent& agent) { return agent.name == name; });
  if (!known) throw common::Error(fmt::format("Unknown agent {}", name));
  auto installed = installed_integrations();
  // An agent already installed leaves the file untouched.
  if (!installed.insert(name).second) return "";
  std::string text;
  // The set's order rewrites the file sorted, one name a line, whatever order it had before.
  for (const std::string& each : installed) text += each + "\n";
  std::error_code ec;
  fs::create_directories(integrations_file().parent_path(), ec);
  common::write_replace(integrations_file(), text);
  return "";
}

}  // namespace vornd
