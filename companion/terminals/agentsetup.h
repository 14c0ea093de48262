#pragma once
// Preparing the coding agents (Claude, Codex, OpenCode, Antigravity) on this computer: the
// multiplexer's integration for each agent, the memory server registered with each, and Claude's
// spoken-reply hook. Runs as the `agent-setup` command and, in the background, at `connect`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "companion/core/dispatch.h"
#include "companion/terminals/terminals.h"

namespace companion::agentsetup {

/// The memory server's command line as the agents register it; only the seat differs per agent.
struct MemoryServer {
  std::string command;  // the program path as text
  std::string root;     // the memory folder as text
  std::string scope;    // the account scope

  /// "--root", root, "--account", scope, "--seat", seat.
  std::vector<std::string> args(std::string_view seat) const;
};

/// One setup run: the multiplexer's integration for each present agent that lacks it, then, when
/// `memory_server` exists and HOME is set, the memory registration and Claude's speak hook (the
/// script is looked for in `install_dir`). Returns one report line per attempted change, in order;
/// every problem either skips a step silently or becomes a "failed" line, so it never throws.
/// Blocks the calling thread on child processes (no time limit) and file writes.
std::vector<std::string> run(const std::filesystem::path& vornd,
                             const std::optional<std::filesystem::path>& memory_server,
                             const std::filesystem::path& memory_root, const std::string& scope,
                             const std::filesystem::path& install_dir = terminals::kInstallDir);

/// Starts a run on a detached thread and returns at once: the memory server is the bundled
/// "quarn-memory" (none when it is missing), the memory folder `<data>/memory`. Each line goes to
/// standard error as "AI tool setup: LINE" in one write. Nothing is reported back to the caller.
void spawn(std::filesystem::path vornd, std::filesystem::path data, std::string server,
           std::string device_id);

/// Lowercase hexadecimal SHA-256 of "quarn-memory", NUL, the server, NUL and the device id.
std::string memory_scope(std::string_view server, std::string_view device_id);

/// True when a folder of PATH, in order, holds a regular file NAME, NAME.cmd or NAME.exe.
bool on_path(std::string_view name);

/// The (name, installed) rows of the multiplexer's `integration status` output. Lines without a
/// colon and names that are empty or hold a space are skipped; a status beginning with
/// "not installed" means not installed.
std::vector<std::pair<std::string, bool>> parse_status(std::string_view output);

/// Writes `bytes` to `target` through the sibling whose extension is "quarn-tmp": created with the
/// target's mode when the target exists, flushed, then renamed over it. Missing folders are
/// created. Returns the file-system error, if any; a failed temporary file is left in place.
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes);

/// The agents' configuration edits. Each takes the file's text ("" for a missing file) and returns
/// the whole new text, or nothing when the agent is to be left alone: the entry already exists,
/// the text does not parse, or a member it needs has another type. JSON comes back with two-space
/// indentation, every object's keys sorted and a final line feed.
std::optional<std::string> codex_with_mcp(std::string_view config, const MemoryServer& server);
std::optional<std::string> opencode_with_mcp(std::string_view config, const MemoryServer& server);
std::optional<std::string> claude_with_speak_hook(std::string_view settings, std::string_view hook_command);
std::optional<std::string> agy_with_mcp(std::string_view config, const MemoryServer& server);

/// `agent-setup --credentials PATH`: one run in the foreground, its lines printed to standard
/// output. Throws common::Error for a wrong command line, credentials or roots.
Dispatch dispatch(const Args& args);

}  // namespace companion::agentsetup
