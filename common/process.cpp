/*
 * Starts child processes in several shapes: run to completion with captured output and an optional
 * deadline, detached, in the foreground, writing to log files, with piped output, as a process
 * group that can be killed, or on a terminal. Each entry point records its stream redirections on
 * a Spawner, then calls start, which builds argv and the merged environment and picks posix_spawn
 * or a hand-made fork and exec. Pipes are created close-on-exec, so only the copies duplicated
 * onto 0, 1 or 2 reach the child. The parent drops its write ends after starting, so its reads see
 * end of file once the child closes them. The handle classes kill and reap a child they have not
 * yet waited for when they are destroyed.
 */
#include "common/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/unique_fd.h"

// The parent's own variables, which ProcessCommand::environment starts from.
extern char** environ;

namespace common {
namespace {

// Follows the shell's convention: a normal exit gives its status, and death by a signal gives 128
// plus the signal number, so SIGKILL (9) gives 137. `signaled` may be null and is only ever set to
// true here, never cleared.
int decode_status(int status, bool* signaled) {
  if (WIFSIGNALED(status)) {
    if (signaled) *signaled = true;
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

// Blocks until the child ends, retrying when a signal interrupts the wait; any other waitpid
// failure throws.
int wait_child(pid_t pid, bool* signaled) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error::system(errno);
  }
  return decode_status(status, signaled);
}

/// Starts children: the chosen streams, the folder, and every other descriptor closed in the
/// child, so nothing we hold open (a lock, a socket) leaks into it. posix_spawn does it, except
/// for a child that must get a signal when its parent goes: posix_spawn cannot ask for that, so
/// that child is forked and set up by hand.
class Spawner {
 public:
  // Actions run in the order they are recorded, so a later action may read a target that an
  // earlier one set up.
  void dup_to(int fd, int target) { actions_.push_back({target, fd, {}, 0}); }
  void append_to(int target, const std::filesystem::path& file) {
    // The file is created with mode 0644 when missing, and output goes after whatever it already
    // holds.
    actions_.push_back({target, -1, file.string(), O_WRONLY | O_CREAT | O_APPEND});
  }
  void open_terminal(const std::filesystem::path& terminal) {
    // Stream 0 is opened read-write and then copied to 1 and 2, so all three share one open
    // terminal.
    actions_.push_back({0, -1, terminal.string(), O_RDWR});
    dup_to(0, 1);
    dup_to(0, 2);
  }
  void null_to(int target) {
    // Standard input gets /dev/null for reading; output streams get it for writing.
    actions_.push_back({target, -1, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY});
  }

  // The pointers in argv and envp point into argv_text and env_text, which must live until the
  // child has been started; both are locals of this call.
  pid_t start(const ProcessCommand& cmd) {
    std::vector<std::string> argv_text;
    argv_text.push_back(cmd.program);
    argv_text.insert(argv_text.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = cmd.environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Only a nonzero parent_death_signal takes the fork path.
    return cmd.parent_death_signal != 0 ? fork_exec(cmd, argv.data(), envp.data())
                                        : spawn(cmd, argv.data(), envp.data());
  }

 private:
  struct FdAction {
    int target;
    // Exactly one of `from` and `path` is used for each action.
    int from;          // dup2(from, target) when not -1
    std::string path;  // else this file opened onto target
    int flags;
  };

  /// The child starts with default dispositions, whatever this process ignores (SIGPIPE).
  static constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};

  // Translates the recorded actions, the folder, descriptor closing and signal set-up into
  // posix_spawn file actions and attributes, which the library applies in the child.
  pid_t spawn(const ProcessCommand& cmd, char** argv, char** envp) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (const FdAction& a : actions_) {
      if (a.from >= 0)
        posix_spawn_file_actions_adddup2(&actions, a.from, a.target);
      else
        posix_spawn_file_actions_addopen(&actions, a.target, a.path.c_str(), a.flags, 0644);
    }
    if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd->c_str());
    // Everything from 3 + pass_fds on is closed but the kept descriptors; a dup2 onto itself
    // clears close-on-exec. Closing a number that is not open is no error for posix_spawn.
    std::vector<int> keep = cmd.keep_fds;
    std::sort(keep.begin(), keep.end());
    // With pass_fds 0 and keep_fds {7, 5}: sorted to {5, 7}, 3 and 4 are closed, 5 is copied onto
    // itself, 6 is closed, 7 is copied onto itself, and everything from 8 on is closed. A kept
    // descriptor below `next` is skipped, because it already lies in the range left open.
    int next = 3 + cmd.pass_fds;
    for (int fd : keep) {
      if (fd < next) continue;
      for (; next < fd; ++next) posix_spawn_file_actions_addclose(&actions, next);
      posix_spawn_file_actions_adddup2(&actions, fd, fd);
      next = fd + 1;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, next);
    // SETSIGMASK gives the child an empty signal mask and SETSIGDEF resets kDefaultSignals, so
    // signals this process blocks or ignores are not inherited.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (cmd.new_session) flags |= POSIX_SPAWN_SETSID;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : kDefaultSignals) sigaddset(&defaults, s);
    posix_spawnattr_setflags(&attr, flags);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = 0;
    // A program name without a slash is looked up along PATH; one with a slash is used as given.
    const int rc = cmd.program.find('/') == std::string::npos
                       ? ::posix_spawnp(&pid, cmd.program.c_str(), &actions, &attr, argv, envp)
                       : ::posix_spawn(&pid, cmd.program.c_str(), &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn reports failure through its return value, not errno, so `rc` is the error number
    // formatted here.
    if (rc != 0) throw Error(fmt::format("{}: {}", std::strerror(rc), cmd.program));
    return pid;
  }

  /// The same set-up as `spawn`, plus the parent-death signal. Between fork and exec the child
  /// of a threaded program may only make system calls: everything is prepared before the fork,
  /// and a failure travels back as an errno on a close-on-exec pipe.
  pid_t fork_exec(const ProcessCommand& cmd, char** argv, char** envp) {
    // The read end is held only by the parent once the child has exec'd: O_CLOEXEC closes the
    // child's copies at exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw Error::system(errno);
    UniqueFd report_r(report[0]), report_w(report[1]);
    const char* cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
    const bool search = cmd.program.find('/') == std::string::npos;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw Error::system(errno);
    if (pid == 0) {
      // Sends the error number to the parent and exits with 127 without running any of this
      // process's exit handlers.
      auto fail = [&](int error) {
        (void)!::write(report_w.get(), &error, sizeof error);
        ::_exit(127);
      };
      if (cmd.new_session && ::setsid() < 0) fail(errno);
      if (::prctl(PR_SET_PDEATHSIG, cmd.parent_death_signal) != 0) fail(errno);
      // The parent may have gone before the request above took effect.
      if (::getppid() != parent) ::_exit(127);
      for (const FdAction& a : actions_) {
        if (a.from >= 0) {
          if (::dup2(a.from, a.target) < 0) fail(errno);
          continue;
        }
        const int fd = ::open(a.path.c_str(), a.flags, 0644);
        if (fd < 0) fail(errno);
        // When open already returned the target number no copy is needed; otherwise the file is
        // moved onto the target and the extra descriptor closed.
        if (fd != a.target && (::dup2(fd, a.target) < 0 || ::close(fd) != 0)) fail(errno);
      }
      if (cwd && ::chdir(cwd) != 0) fail(errno);
      // Every other descriptor closes at exec; the report pipe stays open until then.
      auto kept = [&](int fd) {
        return std::find(cmd.keep_fds.begin(), cmd.keep_fds.end(), fd) != cmd.keep_fds.end();
      };
      if (::close_range(3 + cmd.pass_fds, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels before 5.11: close them one by one now.
        rlimit open_max{};
        if (::getrlimit(RLIMIT_NOFILE, &open_max) != 0) fail(errno);
        // Everything from 3 + pass_fds up to the descriptor limit is closed, except the report
        // pipe, which must stay open to carry an exec failure, and the kept descriptors.
        for (rlim_t fd = 3 + static_cast<rlim_t>(cmd.pass_fds); fd < open_max.rlim_cur; ++fd)
          if (static_cast<int>(fd) != report_w.get() && !kept(static_cast<int>(fd)))
            ::close(static_cast<int>(fd));
      }
      // The kept descriptors stay open across exec.
      for (int fd : cmd.keep_fds)
        if (fd >= 3 + cmd.pass_fds && ::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
      // These two steps do by hand what POSIX_SPAWN_SETSIGDEF and POSIX_SPAWN_SETSIGMASK do in
      // `spawn`.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s : kDefaultSignals) ::sigaction(s, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (search)
        ::execvpe(argv[0], argv, envp);
      else
        ::execve(argv[0], argv, envp);
      // Reached only when exec failed.
      fail(errno);
    }
    // The parent closes its copy of the write end, so that read below returns 0 once the child's
    // copy closes at a successful exec.
    report_w.reset();
    int error = 0;
    ssize_t got;
    while ((got = ::read(report_r.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    // End of file, or a read error, counts as a started child; only a full error number means the
    // exec failed.
    if (got <= 0) return pid;
    int status;
    // A failed child has already exited with 127, so it is reaped here before the error is thrown.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw Error(fmt::format("{}: {}", std::strerror(error), cmd.program));
  }

  std::vector<FdAction> actions_;
};

// Returns the read end and stores the write end through `write_end`. Both ends are close-on-exec;
// dup2 clears that flag on the copy it makes on 0, 1 or 2.
UniqueFd make_pipe(UniqueFd* write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw Error::system(errno);
  *write_end = UniqueFd(p[1]);
  return UniqueFd(p[0]);
}

}  // namespace

// Starts from this process's variables, keeping the first entry for any name that appears twice
// and skipping entries without '='. `env` then sets each name given a value and removes each name
// given none. The result is sorted by name, because std::map orders it.
std::vector<std::string> ProcessCommand::environment() const {
  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    merged.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : env) {
    if (value)
      merged[name] = *value;
    else
      merged.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

ProcessResult run_process(const ProcessCommand& command, std::optional<std::chrono::milliseconds> timeout) {
  Spawner spawner;
  UniqueFd out_w, err_w;
  UniqueFd out_r, err_r;
  // Stdio::inherit records nothing, so the child keeps this process's stream.
  auto wire = [&](Stdio mode, int target, UniqueFd* read_end, UniqueFd* write_end) {
    if (mode == Stdio::null) spawner.null_to(target);
    if (mode == Stdio::capture) {
      *read_end = make_pipe(write_end);
      spawner.dup_to(write_end->get(), target);
    }
  };
  // Any mode for standard input other than inherit gives the child /dev/null, since there is no
  // pipe to feed it.
  if (command.in != Stdio::inherit) spawner.null_to(0);
  wire(command.out, 1, &out_r, &out_w);
  wire(command.err, 2, &err_r, &err_w);
  pid_t pid = spawner.start(command);
  // Without these resets the parent would hold write ends open, and the reads below would never
  // see end of file.
  out_w.reset();
  err_w.reset();

  ProcessResult result;
  const auto deadline =
      timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  char buf[65536];
  // Reads until both captured streams reach end of file; a stream that was not captured has no
  // read end and needs no reading.
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    UniqueFd* owners[2];
    std::string* sinks[2];
    if (out_r.get() >= 0) owners[n] = &out_r, sinks[n] = &result.out, fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_r.get() >= 0) owners[n] = &err_r, sinks[n] = &result.err, fds[n++] = {err_r.get(), POLLIN, 0};
    int wait_ms = -1;
    if (timeout) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      // Each poll waits at most one second, so the deadline is checked again even while the child
      // writes nothing.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    int rc = ::poll(fds, n, wait_ms);
    // An interrupted poll only loops again; any other poll failure stops reading, and the child is
    // still waited for below.
    if (rc < 0 && errno != EINTR) break;
    for (nfds_t i = 0; rc > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      // A read error other than EINTR closes that stream, just as end of file does, and it is read
      // no further.
      if (got > 0)
        sinks[i]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        owners[i]->reset();
    }
  }
  // Reached after end of file on the captured streams, after a timeout kill, or after a poll
  // failure; the wait blocks until the child has ended.
  result.code = wait_child(pid, &result.signaled);
  return result;
}

// The child gets its own session and /dev/null on all three streams, so it is cut off from this
// process's terminal and output.
pid_t spawn_detached(ProcessCommand command) {
  command.new_session = true;
  Spawner spawner;
  spawner.null_to(0);
  spawner.null_to(1);
  spawner.null_to(2);
  pid_t pid = spawner.start(command);
  // This detached thread reaps the child, so it does not linger as a zombie; the caller never
  // waits for it.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

int run_foreground(const ProcessCommand& command) {
  Spawner spawner;
  // Only the null modes are applied; any other mode leaves the stream inherited.
  if (command.in == Stdio::null) spawner.null_to(0);
  if (command.out == Stdio::null) spawner.null_to(1);
  if (command.err == Stdio::null) spawner.null_to(2);
  pid_t pid = spawner.start(command);
  return wait_child(pid, nullptr);
}

// Standard output and error are appended to the two files, and stdin gets /dev/null unless it is
// inherited.
Child::Child(const ProcessCommand& command, const std::filesystem::path& out_file,
             const std::filesystem::path& err_file) {
  Spawner spawner;
  if (command.in != Stdio::inherit) spawner.null_to(0);
  spawner.append_to(1, out_file);
  spawner.append_to(2, err_file);
  pid_ = spawner.start(command);
}

// A child whose exit wait_for has already seen is left alone; otherwise it is killed and reaped,
// so destroying the handle never leaves a child running.
Child::~Child() {
  if (code_) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void Child::signal(int signal_number) const {
  // After the child is reaped its pid may belong to another process, so no signal is sent once the
  // exit code is known.
  if (!code_) ::kill(pid_, signal_number);
}

// Polls without blocking every 10 ms until the child exits or the timeout passes. It returns the
// exit code, or none while the child still runs; once the code is known, later calls return it at
// once.
std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!code_) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      code_ = decode_status(status, nullptr);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return code_;
}

// Both output streams always go to pipes, and the parent keeps the read ends as raw descriptors in
// out_ and err_ until the destructor closes them.
PipedChild::PipedChild(const ProcessCommand& command) {
  Spawner spawner;
  UniqueFd out_w, err_w;
  UniqueFd out_r = make_pipe(&out_w), err_r = make_pipe(&err_w);
  if (command.in == Stdio::null) spawner.null_to(0);
  spawner.dup_to(out_w.get(), 1);
  spawner.dup_to(err_w.get(), 2);
  pid_ = spawner.start(command);
  out_ = out_r.release();
  err_ = err_r.release();
}

PipedChild::~PipedChild() {
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// Blocks until the child exits; afterwards the destructor no longer kills it.
int PipedChild::wait() {
  const int code = wait_child(pid_, nullptr);
  reaped_ = true;
  return code;
}

// The child leads a new session and so a new process group, which lets terminate kill it together
// with anything it starts.
GroupChild::GroupChild(const ProcessCommand& command) {
  ProcessCommand grouped = command;
  grouped.new_session = true;
  Spawner spawner;
  UniqueFd in_r, out_w;
  if (command.in == Stdio::capture) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw Error::system(errno);
    in_r = UniqueFd(p[0]);
    // The parent keeps the write end of the child's stdin until take_stdin hands it over.
    in_ = UniqueFd(p[1]);
    spawner.dup_to(in_r.get(), 0);
  } else {
    spawner.null_to(0);
  }
  if (command.out == Stdio::capture) {
    out_ = make_pipe(&out_w);
    spawner.dup_to(out_w.get(), 1);
  } else {
    spawner.null_to(1);
  }
  // Standard error is either inherited or sent to /dev/null; a capture request gives no pipe here.
  if (command.err != Stdio::inherit) spawner.null_to(2);
  pid_ = spawner.start(grouped);
}

GroupChild::~GroupChild() { terminate(); }

// These two hand over a stream once; a second call returns an empty descriptor.
UniqueFd GroupChild::take_stdin() { return std::move(in_); }
UniqueFd GroupChild::take_stdout() { return std::move(out_); }

// Checks without blocking; a child that has been reaped once counts as exited from then on.
bool GroupChild::exited() {
  if (reaped_) return true;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got < 0) throw Error::system(errno);
  if (got == pid_) reaped_ = true;
  return reaped_;
}

void GroupChild::terminate() noexcept {
  if (reaped_ || pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// The child's three streams become the terminal; the pid is returned without being waited for.
pid_t spawn_on_terminal(const ProcessCommand& command, const std::filesystem::path& terminal) {
  ProcessCommand on_terminal = command;
  on_terminal.new_session = true;
  Spawner spawner;
  // Opened after the new session starts, so it becomes the controlling terminal.
  spawner.open_terminal(terminal);
  return spawner.start(on_terminal);
}

// Resolves the /proc/self/exe link to the running program's path and returns its folder; a failure
// to read the link throws.
std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error::system(ec.value(), "/proc/self/exe");
  return exe.parent_path();
}

// Returns none when the process's stat file cannot be opened or read, or does not have the
// expected shape.
std::optional<std::chrono::nanoseconds> process_cpu_time(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // A whole stat line is far shorter; the command name in it is at most 64 bytes.
  char text[1024];
  ssize_t n;
  while ((n = ::read(fd.get(), text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // The command name may hold spaces and parentheses, so fields are counted after its last ')'.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return std::nullopt;
  // utime and stime are fields 14 and 15 of proc(5): the 12th and 13th after the name.
  unsigned long long ticks[2] = {0, 0};
  for (int field = 1; field <= 13; ++field) {
    at = std::strchr(at + 1, ' ');
    if (at == nullptr) return std::nullopt;
    if (field >= 12) ticks[field - 12] = std::strtoull(at + 1, nullptr, 10);
  }
  // With 300 ticks in all at 100 ticks per second, each tick is 10,000,000 ns, which gives 3
  // seconds.
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>((ticks[0] + ticks[1]) * (1000000000ULL / per_second)));
}

}  // namespace common
