// vornd: the terminal multiplexer's command line, with one tmux server per session.
//
//   vornd --session NAME                        attach this terminal to the session
//   vornd --session NAME server                 bring the session's server up
//   vornd --session NAME workspace create --cwd FOLDER [--label LABEL]
//   vornd --session NAME pane list | run PANE TEXT | send-text PANE TEXT | set-status PANE STATUS
//   vornd session list | stop NAME | delete NAME
//   vornd integration status | install AGENT
//
// The pane commands name their session by --session, or else by VORND_SOCKET_PATH, which every
// pane's shell has: an agent's hook reports with `vornd pane set-status "$TMUX_PANE" idle`.
// JSON answers and every failure go to standard output: {"result": ...} or
// {"error": {"message": ...}}; exit code 1 for a failure, 2 for a command line it does not know.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "standins/vornd/admin_commands.h"
#include "standins/vornd/command.h"
#include "standins/vornd/pane_commands.h"

namespace {

using vornd::Request;
using vornd::Session;
using vornd::UsageError;

struct CommandEntry {
  std::string_view group;
  std::string_view name;
  std::string_view usage;  // its arguments, for the usage error
  size_t min_args;
  size_t max_args;
  bool needs_session;
  std::string (*run)(const Request&);
};

constexpr CommandEntry kCommands[] = {
    {"server", "", "", 0, 0, true, vornd::server},
    {"workspace", "create", "--cwd FOLDER [--label LABEL]", 2, 4, true, vornd::workspace_create},
    {"pane", "list", "", 0, 0, true, vornd::pane_list},
    {"pane", "run", "PANE TEXT", 2, 2, true, vornd::pane_run},
    {"pane", "send-text", "PANE TEXT", 2, 2, true, vornd::pane_send_text},
    {"pane", "set-status", "PANE STATUS", 2, 2, true, vornd::pane_set_status},
    {"session", "list", "", 0, 0, false, vornd::session_list},
    {"session", "stop", "NAME", 1, 1, false, vornd::session_stop},
    {"session", "delete", "NAME", 1, 1, false, vornd::session_delete},
    {"integration", "status", "", 0, 0, false, vornd::integration_status},
    {"integration", "install", "AGENT", 1, 1, false, vornd::integration_install},
};

const CommandEntry* find_command(const std::vector<std::string>& words) {
  for (const CommandEntry& entry : kCommands) {
    if (words[0] != entry.group) continue;
    if (entry.name.empty() || (words.size() > 1 && words[1] == entry.name)) return &entry;
  }
  return nullptr;
}

std::string usage_of(const CommandEntry& entry) {
  std::string usage(entry.group);
  for (std::string_view part : {entry.name, entry.usage})
    if (!part.empty()) usage += fmt::format(" {}", part);
  return usage;
}

Session session_of(const std::optional<std::string>& name) {
  if (name) return Session::named(*name);
  const char* socket = std::getenv("VORND_SOCKET_PATH");
  if (socket != nullptr && *socket != '\0') return Session::at_socket(socket);
  throw UsageError("No session: use --session NAME");
}

int run(std::vector<std::string> words) {
  std::optional<std::string> session_name;
  if (!words.empty() && words[0] == "--session") {
    if (words.size() < 2) throw UsageError("--session needs a name");
    session_name = words[1];
    words.erase(words.begin(), words.begin() + 2);
  }
  if (words.empty()) {
    if (!session_name) throw UsageError("Use: vornd --session NAME [COMMAND]");
    vornd::attach(Session::named(*session_name));
  }
  const CommandEntry* entry = find_command(words);
  if (entry == nullptr) throw UsageError(fmt::format("Unknown command: {}", fmt::join(words, " ")));
  size_t name_words = entry->name.empty() ? 1 : 2;
  Request request;
  request.args.assign(words.begin() + static_cast<std::ptrdiff_t>(name_words), words.end());
  if (request.args.size() < entry->min_args || request.args.size() > entry->max_args)
    throw UsageError(fmt::format("Use: vornd {}", usage_of(*entry)));
  std::optional<Session> session;
  if (entry->needs_session) {
    session = session_of(session_name);
    request.session = &*session;
  }
  std::string out = entry->run(request);
  if (!out.empty() && out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int fail(std::string_view message, int code) {
  std::string out = common::json_text({{"error", {{"message", message}}}}) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    return fail(e.message(), 2);
  } catch (const common::Error& e) {
    return fail(fmt::format("{}", fmt::join(e.chain(), ": ")), 1);
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  }
}
