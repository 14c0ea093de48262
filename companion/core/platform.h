#pragma once
// Small stateless helpers that keep operating-system details out of the other modules: plain
// paths, opening a URL, multiplexer commands with a clean environment, the per-user run folder,
// component file names, and running a child whose exit code becomes ours.

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.h"

namespace companion::platform {

/// Removes the verbatim prefix "\\?\" where the rest is an ordinary path (kept for paths that
/// arrive in that form from a Windows peer; Linux paths pass unchanged).
std::filesystem::path plain_path(std::filesystem::path path);

/// The command that opens `url` in the user's browser (xdg-open). Streams and waiting are the
/// caller's choice.
common::ProcessCommand url_opener(const std::string& url);

/// True when the name, upper-cased in ASCII, starts with "VORND_".
bool vornd_env_key(std::string_view name);

/// A command for the multiplexer with every VORND_* variable of this process removed.
common::ProcessCommand vornd_command(const std::filesystem::path& program);

/// The same command for a client that runs in a pseudo-terminal.
common::ProcessCommand vornd_command_pty(const std::filesystem::path& program);

/// The per-user runtime folder under LOCALAPPDATA; none when LOCALAPPDATA is unset (this build
/// never uses the shared temporary folder for it).
std::optional<std::filesystem::path> user_runtime_dir();

/// Paths compared component by component: "a/b/", "a/./b" and "a//b" equal "a/b"; case matters.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
/// `inner` equals `outer` or lies below it, by whole components.
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

/// The file name of a component program: the bare name on this platform.
std::string exe_name(std::string_view name);

/// Ends the process at once with `code`, after flushing every output stream. Static destructors
/// do not run and worker threads are not joined: handlers may hold workers for minutes. The one
/// way the companion exits outside main.
[[noreturn]] void end_process(int code);

/// Runs `command` with inherited streams, waits, and ends this process with the child's exit
/// code (128 + the signal number for a signal). Returns only by throwing the start error.
[[noreturn]] void exec_or_wait(const common::ProcessCommand& command);

/// Thrown by a wait that Ctrl+C ended.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

/// Ctrl+C as a descriptor that a blocking wait can watch. While one exists, SIGINT is blocked in
/// the thread that made it, and in every thread started from then on, and stays queued: fd() is
/// readable from the first Ctrl+C on instead of the process ending. Make it before any other
/// thread starts. Throws common::Error when the descriptor cannot be made.
class CtrlC {
 public:
  CtrlC();
  /// Discards a Ctrl+C still queued and lets SIGINT through again.
  ~CtrlC();
  CtrlC(const CtrlC&) = delete;
  CtrlC& operator=(const CtrlC&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool was_blocked_ = false;
};

/// Waits until `fd` is readable (true) or `timeout` has passed (false). Throws Interrupted as
/// soon as `interrupt_fd` is readable, also when both are. A negative descriptor is not watched.
bool wait_readable(int fd, int interrupt_fd, std::chrono::milliseconds timeout);

/// Throws Interrupted when `interrupt_fd` is readable now.
void check_interrupt(int interrupt_fd);

}  // namespace companion::platform
