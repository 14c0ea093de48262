/*
 * Sets up the coding agents found on this computer. It first asks the multiplexer for its
 * integration status and installs each integration that is missing, then registers the bundled
 * memory server with each agent whose program is on PATH, and adds a spoken-reply Stop hook to one
 * agent's settings. Most text configurations are read by read_config, rewritten by a pure edit
 * function that returns nothing to leave the file alone, and written back through write_atomic;
 * one agent is registered instead by calling its own program. Every attempted change appends a
 * report line, which dispatch prints or the detached thread started by spawn writes to standard
 * error.
 */
#include "companion/terminals/agentsetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/process.h"
#include "common/shell_word.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "companion/core/pairing.h"
#include "companion/core/platform.h"
#include "companion/core/profile.h"

namespace companion::agentsetup {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The name the memory server is registered under in every agent's configuration, and also the
// first input hashed by memory_scope, so changing it both renames every entry and changes every
// scope.
constexpr const char* kServerKey = "quarn-memory";
constexpr const char* kOpenCodeSchema = "https://opencode.ai/config.json";
// Printed only by dispatch, and only when the run produced no report lines at all.
constexpr const char* kNothingToDo = "Nothing to set up: everything is already in place.";

/// The agents the multiplexer integrates with: its name for the agent, the program on PATH, and
/// the configuration folder under HOME that shows the agent has been used here.
struct Agent {
  const char* name;
  const char* program;
  const char* folder;
};
// The order of this table is the order of the integration report lines; `name` must match the
// names printed by `integration status`, `program` is looked up with on_path, and `folder` is
// joined to HOME.
constexpr Agent kAgents[] = {
    {"claude", "claude", ".claude"},
    {"codex", "codex", ".codex"},
    {"opencode", "opencode", ".config/opencode"},
    {"antigravity-cli", "agy", ".gemini"},
};

// Non-UTF-8 bytes in a path are replaced through utf8_lossy, so the command lines and JSON written
// from these strings are always UTF-8, though such a path no longer names the same file.
std::string path_text(const fs::path& path) { return common::utf8_lossy(path.native()); }

/// The exit code, or nothing when the program could not be started.
std::optional<int> exit_code(const common::ProcessCommand& command) {
  // A program that cannot be started becomes nullopt, and callers compare the result with 0, so
  // nullopt counts as failed exactly like a nonzero exit code.
  try {
    return common::run_process(command).code;
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

common::ProcessCommand vornd(const fs::path& program, std::vector<std::string> args) {
  // The arguments are assigned over whatever vornd_command put in the command, not appended to it.
  common::ProcessCommand command = platform::vornd_command(program);
  command.args = std::move(args);
  return command;
}

// Runs `integration status` once and parses only its standard output; the exit code is ignored
// (the test fake exits 3). When the status cannot be run at all, no install is tried and no line
// is reported. An agent missing from the status output is skipped, because `missing` needs a row
// with that name that says not installed.
std::vector<std::string> integrate(const fs::path& program, const char* home) {
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, bool>> status;
  try {
    status = parse_status(common::run_process(vornd(program, {"integration", "status"})).out);
  } catch (const common::Error&) {
    return lines;
  }
  for (const Agent& agent : kAgents) {
    bool missing = std::any_of(status.begin(), status.end(),
                               [&](const auto& row) { return row.first == agent.name && !row.second; });
    if (!missing || !on_path(agent.program) || home == nullptr) continue;
    std::error_code ec;
    // A file-system error sets ec and leaves is_directory false, so an unreadable HOME counts as
    // the agent never having been used here.
    if (!fs::is_directory(fs::path(home) / agent.folder, ec)) continue;
    // Installs run one at a time in the order of kAgents; a start failure and a nonzero exit both
    // give a "failed" line.
    auto code = exit_code(vornd(program, {"integration", "install", agent.name}));
    lines.push_back(std::string("Vornd integration ") + agent.name +
                    (code == 0 ? ": installed" : ": failed"));
  }
  return lines;
}

/// The text of a configuration file: "" when it is missing, nothing when it cannot be read or is
/// not UTF-8 (such a file is never replaced).
std::optional<std::string> read_config(const fs::path& path) {
  std::error_code ec;
  // Only a definite not_found yields empty text; any other status, including a folder or a
  // permission error, is left to read_file, whose failure gives nullopt.
  if (fs::status(path, ec).type() == fs::file_type::not_found) return std::string();
  try {
    std::string text = common::read_file(path);
    // Text that is not UTF-8 is refused here, before any edit function parses it, so such a file
    // is never rewritten.
    if (!common::is_valid_utf8(text)) return std::nullopt;
    return text;
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

/// Reads, edits and writes one agent's file, adding the line "<label>: added" or "...: failed"
/// when the edit changed something.
template <typename Edit>
void edit_config(std::vector<std::string>& lines, const std::string& label, const fs::path& path, Edit edit) {
  // Three outcomes: an unreadable file gives no line; an edit returning nullopt (entry present,
  // text unparsable or a member of another type) gives no line; otherwise the write decides
  // between "added" and "failed". A line therefore appears only when a write was attempted.
  std::optional<std::string> text = read_config(path);
  if (!text) return;
  std::optional<std::string> changed = edit(*text);
  if (!changed) return;
  std::error_code error = write_atomic(path, *changed);
  lines.push_back(label + (error ? ": failed" : ": added"));
}

/// The Stop hook's command: the companion's own node when it is installed, else "node" from PATH.
std::string speak_command(const fs::path& home, const fs::path& script) {
  // The fixed node path under home wins when it is a regular file; otherwise the bare word "node"
  // is left for the hook's shell to find on PATH. Both words pass through shell_word, so a script
  // folder such as "lib exec" becomes one quoted word.
  const fs::path node = home / ".local/share/quarn-companion/node/bin/node";
  std::error_code ec;
  const std::string program = fs::is_regular_file(node, ec) ? path_text(node) : "node";
  return common::shell_word(program) + " " + common::shell_word(path_text(script));
}

void claude_memory(std::vector<std::string>& lines, const MemoryServer& server) {
  // `mcp get` exiting 0 means already registered; any other result, including a start failure,
  // goes on to `mcp add` in the user scope, with the server's own command line after `--` and the
  // seat "claude".
  if (exit_code(common::ProcessCommand("claude", {"mcp", "get", kServerKey})) == 0) return;
  std::vector<std::string> args = {"mcp", "add", "--scope", "user", kServerKey, "--", server.command};
  for (auto& arg : server.args("claude")) args.push_back(std::move(arg));
  auto code = exit_code(common::ProcessCommand("claude", std::move(args)));
  lines.push_back(code == 0 ? "Claude memory: added" : "Claude memory: failed");
}

/// The document of a JSON configuration: `fresh` for an empty file, nothing when the text does not
/// parse or is not an object.
std::optional<json> json_document(std::string_view text, json fresh) {
  // Whitespace-only text counts as empty and yields `fresh`: one caller passes an object holding
  // its schema member, the others an empty object.
  if (common::trim(text).empty()) return fresh;
  try {
    json document = common::parse_json(text);
    // A top-level array, string or number is refused, since the edits add members by key.
    if (!document.is_object()) return std::nullopt;
    return document;
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

/// The member `key` of `parent`, added as `empty` when absent; nothing when it has another type.
json* member(json& parent, const char* key, json empty) {
  auto found = parent.find(key);
  // On the insert path the key is created holding `empty`; `empty` is moved from only here, so the
  // type comparison on the next line reads an intact value.
  if (found == parent.end()) return &(parent[key] = std::move(empty));
  // Only the JSON type is compared: for example an existing "hooks" array checked against an
  // object gives nullptr, and the caller then leaves the whole file alone.
  return found->type() == empty.type() ? &*found : nullptr;
}

/// nlohmann::json keeps object members in a std::map, so every object comes out sorted by the
/// bytes of its keys; non-ASCII text stays UTF-8.
std::string config_text(const json& document) {
  // Two-space indentation, ensure_ascii false so non-ASCII stays raw UTF-8, the replace handler so
  // invalid UTF-8 in a string does not throw, and a final line feed.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Makes a TOML basic string by escaping only backslash and double quote: /opt/a\b"c becomes
// "/opt/a\\b\"c". Every other character, control characters included, is copied unchanged.
std::string toml_quote(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

void write_stderr(std::string_view text) {
  // Writes the file descriptor directly, without iostreams, looping until every byte is out: an
  // EINTR is retried, while any other error or a zero-byte write ends the loop silently.
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

/// The inputs shared by the command and the background run, then the run itself.
std::vector<std::string> run_for(const fs::path& vornd, const fs::path& data, std::string_view server,
                                 std::string_view device_id) {
  std::optional<fs::path> memory_server;
  try {
    // bundled_binary signals a missing program with common::Error; catching it leaves
    // memory_server empty, and run then does only the integration step.
    memory_server = profile::bundled_binary("quarn-memory");
  } catch (const common::Error&) {
    // No bundled memory server: the set-up goes on without one.
  }
  return run(vornd, memory_server, data / "memory", memory_scope(server, device_id));
}

}  // namespace

std::vector<std::string> MemoryServer::args(std::string_view seat) const {
  // The order is fixed (root, account, seat), and the tests compare it literally; callers place
  // these after the server's command.
  return {"--root", root, "--account", scope, "--seat", std::string(seat)};
}

std::vector<std::string> run(const fs::path& vornd, const std::optional<fs::path>& memory_server,
                             const fs::path& memory_root, const std::string& scope,
                             const fs::path& install_dir) {
  // HOME is read once and shared by the integration and memory steps, so a change to HOME during a
  // run has no effect on that run.
  const char* home_env = std::getenv("HOME");
  std::vector<std::string> lines = integrate(vornd, home_env);
  struct stat st {};
  // stat only checks that something exists at memory_server, not its type or mode; without it, or
  // with HOME unset, the run ends after integration.
  if (!memory_server || ::stat(memory_server->c_str(), &st) != 0 || home_env == nullptr) return lines;

  const fs::path home(home_env);
  // Built once and shared by all agents; only the seat argument differs, supplied by each edit.
  const MemoryServer server{path_text(*memory_server), path_text(memory_root), scope};
  // The memory steps require only the program on PATH, not the agent's folder: write_atomic
  // creates missing folders, and fails when a path component is a file.
  if (on_path("codex")) {
    edit_config(lines, "Codex memory", home / ".codex/config.toml",
                [&](std::string_view text) { return codex_with_mcp(text, server); });
  }
  std::error_code ec;
  // An opencode.jsonc beside opencode.json leaves the JSON file untouched; an error from exists
  // counts as absent.
  if (on_path("opencode") && !fs::exists(home / ".config/opencode/opencode.jsonc", ec)) {
    edit_config(lines, "OpenCode memory", home / ".config/opencode/opencode.json",
                [&](std::string_view text) { return opencode_with_mcp(text, server); });
  }
  // Registration comes before the speak hook, so for this agent the report order is memory, then
  // speak.
  if (on_path("claude")) {
    claude_memory(lines, server);
    const fs::path script = install_dir / "speak-reply.mjs";
    // The hook is added only when speak-reply.mjs is a regular file in install_dir; its content is
    // never read.
    if (fs::is_regular_file(script, ec)) {
      const std::string command = speak_command(home, script);
      edit_config(lines, "Claude speak", home / ".claude/settings.json",
                  [&](std::string_view text) { return claude_with_speak_hook(text, command); });
    }
  }
  // The folder under .gemini is created by write_atomic when it is missing.
  if (on_path("agy")) {
    edit_config(lines, "Antigravity memory", home / ".gemini/config/mcp_config.json",
                [&](std::string_view text) { return agy_with_mcp(text, server); });
  }
  return lines;
}

void spawn(fs::path vornd, fs::path data, std::string server, std::string device_id) {
  // The arguments are taken by value and moved into the lambda, so the detached thread owns its
  // own copies after spawn returns.
  try {
    std::thread([vornd = std::move(vornd), data = std::move(data), server = std::move(server),
                 device_id = std::move(device_id)] {
      // The lines are written only after the whole run has finished, each one with its own
      // write_stderr call.
      for (const auto& line : run_for(vornd, data, server, device_id))
        write_stderr("AI tool setup: " + line + "\n");
    }).detach();
  } catch (const std::system_error& e) {
    // The companion runs on without the setup; the next connect tries again.
    write_stderr(std::string("AI tool setup: not started: ") + e.what() + "\n");
  }
}

// NUL separators keep the fields apart, so ("ab", "c") and ("a", "bc") hash differently. The
// result is the 32-byte digest as 64 lowercase hex characters.
std::string memory_scope(std::string_view server, std::string_view device_id) {
  std::string input = kServerKey;
  input.push_back('\0');
  input += server;
  input.push_back('\0');
  input += device_id;
  return common::lower_hex(common::sha256(input));
}

bool on_path(std::string_view name) {
  // An unset PATH means no agent is present; an empty PATH string still yields entries from split,
  // each looked up as the current folder.
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (std::string_view entry : common::split(path, ':')) {
    // An empty entry is the current folder, as for the shell.
    const fs::path dir(entry);
    // Each folder is tried with no suffix, then .cmd, then .exe, before the next folder.
    // is_regular_file follows symlinks, so a link to a file counts, while a dangling link or a
    // folder of that name does not. The executable bit is not checked.
    for (const char* suffix : {"", ".cmd", ".exe"}) {
      std::error_code ec;
      if (fs::is_regular_file(dir / (std::string(name) + suffix), ec)) return true;
    }
  }
  return false;
}

std::vector<std::pair<std::string, bool>> parse_status(std::string_view output) {
  // A stray byte becomes U+FFFD before splitting, so a name is always valid UTF-8.
  const std::string text = common::utf8_lossy(output);
  std::vector<std::pair<std::string, bool>> rows;
  for (std::string_view line : common::split(text, '\n')) {
    // Drops the CR of CRLF line endings; a CR anywhere else stays in the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the first colon splits the line: "a:b: not installed" gives name "a" with status "b:
    // not installed", which counts as installed.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = common::trim(line.substr(0, colon));
    if (name.empty() || name.find(' ') != std::string_view::npos) continue;
    std::string_view status = line.substr(colon + 1);
    // find_first_not_of returns npos for an all-blank status, and std::min clamps it to the size,
    // so remove_prefix empties the view instead of overrunning it.
    status.remove_prefix(std::min(status.size(), status.find_first_not_of(" \t\n\r\v\f")));
    // The prefix test is case-sensitive and anchored at the start: "Not installed", "broken" and
    // "installed, not installed hooks" all count as installed.
    rows.emplace_back(std::string(name), !status.starts_with("not installed"));
  }
  return rows;
}

std::error_code write_atomic(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return ec;
  }
  fs::path temporary = target;
  // replace_extension swaps only the last extension: config.toml becomes config.quarn-tmp, so two
  // targets that differ only by extension share one temporary name.
  temporary.replace_extension("quarn-tmp");
  // errno is read when the lambda is called, so each call must come directly after the failing
  // system call.
  auto failed = [] { return std::error_code(errno, std::system_category()); };

  // An agent's configuration can hold API keys: the new file keeps the old one's permissions.
  struct stat st {};
  // The mode is taken before the temporary is opened; with no existing target, the new file gets
  // 0666 less the umask.
  const bool existing = ::stat(target.c_str(), &st) == 0;
  // O_TRUNC reuses a temporary file left behind by an earlier failed run.
  common::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return failed();
  // The whole 07777 set is copied, including setuid, setgid and sticky bits.
  if (existing && ::fchmod(fd.get(), st.st_mode & 07777) != 0) ec = failed();
  if (!ec && !common::write_all(fd.get(), bytes)) ec = failed();
  if (!ec && ::fsync(fd.get()) != 0) ec = failed();
  // close is always attempted, even after an earlier failure, but its error is kept only when
  // nothing failed before it.
  if (!fd.close() && !ec) ec = failed();
  if (ec) return ec;
  // rename replaces the target in one step, so readers see either the old file or the whole new
  // one; when it fails, the temporary file stays in place.
  fs::rename(temporary, target, ec);
  return ec;
}

std::optional<std::string> codex_with_mcp(std::string_view config, const MemoryServer& server) {
  // Only a line that trims to the bare or double-quoted table header counts as already present; a
  // commented-out header or the single-quoted form does not, and the block is then appended.
  for (std::string_view piece : common::split(config, '\n')) {
    const std::string_view line = common::trim(piece);
    if (line == "[mcp_servers.quarn-memory]" || line == R"([mcp_servers."quarn-memory"])")
      return std::nullopt;
  }
  std::string text(config);
  // Ends the existing text with a line feed before the blank line that separates the appended
  // block.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "\n# Added by QUARN Companion: your private QUARN memory\n[mcp_servers.quarn-memory]\n";
  text += "command = " + toml_quote(server.command) + "\n";
  std::string args;
  // Joins the quoted arguments with ", ", none before the first.
  for (const auto& arg : server.args("codex")) args += (args.empty() ? "" : ", ") + toml_quote(arg);
  text += "args = [" + args + "]\n";
  return text;
}

std::optional<std::string> opencode_with_mcp(std::string_view config, const MemoryServer& server) {
  // A fresh document starts with the schema member, which sorts first in the output because '$'
  // precedes the letters.
  std::optional<json> document = json_document(config, json::object({{"$schema", kOpenCodeSchema}}));
  if (!document) return std::nullopt;
  json* mcp = member(*document, "mcp", json::object());
  // An existing entry of any type or value, even false, leaves the file untouched.
  if (mcp == nullptr || mcp->contains(kServerKey)) return std::nullopt;
  json command = json::array({server.command});
  // This agent takes the program and its arguments as a single array under "command".
  for (const auto& arg : server.args("opencode")) command.push_back(arg);
  (*mcp)[kServerKey] = json::object({{"type", "local"}, {"command", command}, {"enabled", true}});
  return config_text(*document);
}

std::optional<std::string> claude_with_speak_hook(std::string_view settings, std::string_view hook_command) {
  std::optional<json> document = json_document(settings, json::object());
  if (!document) return std::nullopt;
  json* hooks = member(*document, "hooks", json::object());
  json* stop = hooks ? member(*hooks, "Stop", json::array()) : nullptr;
  if (stop == nullptr) return std::nullopt;
  // Scans the Stop entries before appending anything, so the check sees only what the file already
  // held.
  for (const json& entry : *stop) {
    std::string compact = common::json_text(entry);
    // ASCII-only lowercasing of each entry's compact JSON text, so "SPEAK-Reply.mjs", or a bare
    // "Speak" string, counts as a hook already present.
    std::transform(compact.begin(), compact.end(), compact.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    if (compact.find("speak") != std::string::npos) return std::nullopt;
  }
  json hook = json::object({{"type", "command"}, {"command", std::string(hook_command)}, {"timeout", 10}});
  // The new entry is appended after any existing Stop entries, which are kept in their order.
  stop->push_back(json::object({{"hooks", json::array({hook})}}));
  return config_text(*document);
}

std::optional<std::string> agy_with_mcp(std::string_view config, const MemoryServer& server) {
  std::optional<json> document = json_document(config, json::object());
  if (!document) return std::nullopt;
  json* servers = member(*document, "mcpServers", json::object());
  // An existing entry of any type or value leaves the file untouched; a "mcpServers" that is not
  // an object does too.
  if (servers == nullptr || servers->contains(kServerKey)) return std::nullopt;
  (*servers)[kServerKey] =
      json::object({{"command", server.command}, {"args", server.args("antigravity")}, {"disabled", false}});
  return config_text(*document);
}

Dispatch dispatch(const Args& args) {
  // not_mine lets the caller try its other commands; arguments after the credentials path are
  // ignored.
  if (args.empty() || args[0] != "agent-setup") return Dispatch::not_mine;
  if (args.size() < 3 || args[1] != "--credentials")
    throw common::Error("Use agent-setup --credentials ABSOLUTE_PATH");
  // Errors from loading the credentials or discovering the roots propagate as common::Error before
  // any setup step runs.
  const pairing::Credentials credentials = pairing::load(args[2]);
  const Roots roots = Roots::discover();
  // The same path as spawn's thread, but run in the foreground, so the command waits for every
  // child process and write.
  const std::vector<std::string> lines =
      run_for(terminals::vornd_binary(), roots.data, credentials.server, credentials.device_id);
  // An empty run is still reported, so a repeated command always prints at least one line.
  if (lines.empty()) std::cout << kNothingToDo << '\n';
  for (const auto& line : lines) std::cout << line << '\n';
  std::cout.flush();
  return Dispatch::done;
}

}  // namespace companion::agentsetup
