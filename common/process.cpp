#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/unique_fd.h"

extern char** environ;

namespace common {
namespace {

int decode_status(int status, bool* signaled) {
  if (WIFSIGNALED(status)) {
    if (signaled) *signaled = true;
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

int wait_child(pid_t pid, bool* signaled) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error::system(errno);
  }
  return decode_status(status, signaled);
}

/// posix_spawn with file actions: the chosen streams, the folder, and every other descriptor
/// closed in the child, so nothing we hold open (a lock, a socket) leaks into it.
class Spawner {
 public:
  Spawner() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~Spawner() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void append_to(int target, const std::filesystem::path& file) {
    posix_spawn_file_actions_addopen(&actions_, target, file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  void open_terminal(const std::filesystem::path& terminal) {
    posix_spawn_file_actions_addopen(&actions_, 0, terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions_, 0, 1);
    posix_spawn_file_actions_adddup2(&actions_, 0, 2);
  }
  void null_to(int target) {
    posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }

  pid_t start(const ProcessCommand& cmd) {
    if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&actions_, cmd.cwd->c_str());
    // Everything from 3 + pass_fds on is closed but the kept descriptors; a dup2 onto itself
    // clears close-on-exec. Closing a number that is not open is no error for posix_spawn.
    std::vector<int> keep = cmd.keep_fds;
    std::sort(keep.begin(), keep.end());
    int next = 3 + cmd.pass_fds;
    for (int fd : keep) {
      if (fd < next) continue;
      for (; next < fd; ++next) posix_spawn_file_actions_addclose(&actions_, next);
      posix_spawn_file_actions_adddup2(&actions_, fd, fd);
      next = fd + 1;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions_, next);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (cmd.new_session) flags |= POSIX_SPAWN_SETSID;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // The child starts with default dispositions, whatever this process ignores (SIGPIPE).
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setflags(&attr_, flags);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);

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

    pid_t pid = 0;
    int rc = cmd.program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, cmd.program.c_str(), &actions_, &attr_, argv.data(), envp.data())
                 : ::posix_spawn(&pid, cmd.program.c_str(), &actions_, &attr_, argv.data(), envp.data());
    if (rc != 0) throw Error(fmt::format("{}: {}", std::strerror(rc), cmd.program));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

UniqueFd make_pipe(UniqueFd* write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw Error::system(errno);
  *write_end = UniqueFd(p[1]);
  return UniqueFd(p[0]);
}

}  // namespace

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
  auto wire = [&](Stdio mode, int target, UniqueFd* read_end, UniqueFd* write_end) {
    if (mode == Stdio::null) spawner.null_to(target);
    if (mode == Stdio::capture) {
      *read_end = make_pipe(write_end);
      spawner.dup_to(write_end->get(), target);
    }
  };
  if (command.in != Stdio::inherit) spawner.null_to(0);
  wire(command.out, 1, &out_r, &out_w);
  wire(command.err, 2, &err_r, &err_w);
  pid_t pid = spawner.start(command);
  out_w.reset();
  err_w.reset();

  ProcessResult result;
  const auto deadline =
      timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  char buf[65536];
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
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    int rc = ::poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) break;
    for (nfds_t i = 0; rc > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0)
        sinks[i]->append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR)
        owners[i]->reset();
    }
  }
  result.code = wait_child(pid, &result.signaled);
  return result;
}

pid_t spawn_detached(ProcessCommand command) {
  command.new_session = true;
  Spawner spawner;
  spawner.null_to(0);
  spawner.null_to(1);
  spawner.null_to(2);
  pid_t pid = spawner.start(command);
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

int run_foreground(const ProcessCommand& command) {
  Spawner spawner;
  if (command.in == Stdio::null) spawner.null_to(0);
  if (command.out == Stdio::null) spawner.null_to(1);
  if (command.err == Stdio::null) spawner.null_to(2);
  pid_t pid = spawner.start(command);
  return wait_child(pid, nullptr);
}

Child::Child(const ProcessCommand& command, const std::filesystem::path& out_file,
             const std::filesystem::path& err_file) {
  Spawner spawner;
  if (command.in != Stdio::inherit) spawner.null_to(0);
  spawner.append_to(1, out_file);
  spawner.append_to(2, err_file);
  pid_ = spawner.start(command);
}

Child::~Child() {
  if (code_) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void Child::signal(int signal_number) const {
  if (!code_) ::kill(pid_, signal_number);
}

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

int PipedChild::wait() {
  const int code = wait_child(pid_, nullptr);
  reaped_ = true;
  return code;
}

GroupChild::GroupChild(const ProcessCommand& command) {
  ProcessCommand grouped = command;
  grouped.new_session = true;
  Spawner spawner;
  UniqueFd in_r, out_w;
  if (command.in == Stdio::capture) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw Error::system(errno);
    in_r = UniqueFd(p[0]);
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
  spawner.null_to(2);
  pid_ = spawner.start(grouped);
}

GroupChild::~GroupChild() { terminate(); }

UniqueFd GroupChild::take_stdin() { return std::move(in_); }
UniqueFd GroupChild::take_stdout() { return std::move(out_); }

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

pid_t spawn_on_terminal(const ProcessCommand& command, const std::filesystem::path& terminal) {
  ProcessCommand on_terminal = command;
  on_terminal.new_session = true;
  Spawner spawner;
  // Opened after the new session starts, so it becomes the controlling terminal.
  spawner.open_terminal(terminal);
  return spawner.start(on_terminal);
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error::system(ec.value(), "/proc/self/exe");
  return exe.parent_path();
}

}  // namespace common
