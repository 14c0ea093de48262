#pragma once
// Starting child processes: explicit environment edits, no inherited descriptors, both output
// streams drained together so that a chatty child never blocks on a full pipe.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace common {

enum class Stdio { inherit, null, capture };

/// What to run. The program is a path, or a bare name searched on this process's PATH.
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
  /// Environment edits on top of this process's environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::null;
  Stdio out = Stdio::capture;
  Stdio err = Stdio::capture;
  /// Start in a session of its own, away from this process's terminal and its Ctrl+C.
  bool new_session = false;
  /// Descriptors 3 to 2 + pass_fds reach the child as they are; every other one is closed.
  int pass_fds = 0;
  /// Further descriptors that reach the child under their own numbers (close-on-exec cleared
  /// there, so a child reads one as /proc/self/fd/N); every descriptor not named is closed.
  std::vector<int> keep_fds;
  /// When not 0, the child gets this signal when the thread that started it ends, and so when
  /// this process ends in any way, even killed: for a helper that must not outlive the program.
  int parent_death_signal = 0;

  ProcessCommand() = default;
  explicit ProcessCommand(std::string prog, std::vector<std::string> arguments = {})
      : program(std::move(prog)), args(std::move(arguments)) {}
  ProcessCommand& set_env(const std::string& name, std::string value) {
    env[name] = std::move(value);
    return *this;
  }
  ProcessCommand& remove_env(const std::string& name) {
    env[name] = std::nullopt;
    return *this;
  }
  /// The environment the child will get, as NAME=VALUE entries.
  std::vector<std::string> environment() const;
};

struct ProcessResult {
  /// The exit code, or 128 + the signal number when a signal ended the child.
  int code = 0;
  bool signaled = false;
  bool timed_out = false;
  std::string out;
  std::string err;
};

/// Runs a command to its end. Captured streams are read together until both close. With a
/// `timeout`, the child is killed (SIGKILL) when it runs longer and `timed_out` is set.
/// Throws common::Error (the system error) when the program cannot be started.
ProcessResult run_process(const ProcessCommand& command,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt);

/// Starts a command and returns without waiting: its session is its own and its streams go to
/// the null device (captures count as null here). A background thread reaps it when it exits,
/// so no zombie is left behind. Throws common::Error when it cannot be started.
pid_t spawn_detached(ProcessCommand command);

/// Starts a command with the streams it names (captures count as inherited) and waits for it.
/// Returns its code as run_process does. Throws common::Error when it cannot be started.
int run_foreground(const ProcessCommand& command);

/// A child that runs alongside the caller, its output going to files, for long-running programs
/// that a caller watches and then stops. Destroying it kills the child if it still runs.
class Child {
 public:
  /// Starts `command` with stdout and stderr appended to the given files. Throws common::Error.
  Child(const ProcessCommand& command, const std::filesystem::path& out_file,
        const std::filesystem::path& err_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signal_number) const;
  /// Waits up to `timeout` for the child to end; its code as run_process gives it, or nullopt.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

/// A child whose standard output and standard error are pipes that the caller reads (on threads
/// of its own, or together), started with the standard input that `command.in` names.
/// Destroying it closes the pipes and, unless it was waited for, kills and reaps the child.
class PipedChild {
 public:
  /// Throws common::Error ("<system text>: <program>") when the program cannot be started.
  explicit PipedChild(const ProcessCommand& command);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  pid_t pid() const { return pid_; }
  int out_fd() const { return out_; }
  int err_fd() const { return err_; }
  /// Waits for the child to end; its code as run_process gives it. Throws common::Error.
  int wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
};

/// A child that leads a session and process group of its own, which holds everything it starts.
/// Its standard input and output are pipes to the caller where `command.in` / `command.out` say
/// capture, else the null device, as is its standard error unless `command.err` says inherit.
/// Not thread-safe: one owner.
/// Destroying it terminates it.
class GroupChild {
 public:
  /// Throws common::Error ("<system text>: <program>") when the program cannot be started.
  explicit GroupChild(const ProcessCommand& command);
  ~GroupChild();
  GroupChild(const GroupChild&) = delete;
  GroupChild& operator=(const GroupChild&) = delete;

  pid_t pid() const { return pid_; }
  /// The caller's ends of the pipes, once each (empty when the stream was not captured).
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  /// Asks without waiting whether the child has ended, reaping it when it has. Throws
  /// common::Error when the question itself fails.
  bool exited();
  /// Kills the whole group and reaps the child. A child that was already reaped is left alone:
  /// its pid may belong to someone else by now. Never fails.
  void terminate() noexcept;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd in_, out_;
};

/// Starts `command` in a session of its own with the terminal device `terminal` (a pty's slave
/// side) as its controlling terminal and its three standard streams. Returns its pid; the caller
/// reaps it. Throws common::Error when it cannot be started.
pid_t spawn_on_terminal(const ProcessCommand& command, const std::filesystem::path& terminal);

/// The folder of the running executable.
std::filesystem::path executable_dir();

/// The processor time (user and system, all its threads) that process `pid` has used, in steps
/// of the system's clock tick; nothing when there is no such process. A stopped or blocked process
/// uses none. Never fails.
std::optional<std::chrono::nanoseconds> process_cpu_time(pid_t pid);

}  // namespace common
