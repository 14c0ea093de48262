#include "companion/pty.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"

namespace companion::pty {

using common::Error;

PtyChild::PtyChild(PtyChild&& other) noexcept
    : master_(std::exchange(other.master_, -1)), pid_(std::exchange(other.pid_, -1)) {}

PtyChild& PtyChild::operator=(PtyChild&& other) noexcept {
  if (this != &other) {
    end();
    master_ = std::exchange(other.master_, -1);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

PtyChild::~PtyChild() { end(); }

void PtyChild::end() {
  if (pid_ > 0) {
    // The client is the leader of its own session: hang up the whole session's foreground.
    ::kill(pid_, SIGHUP);
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 50 && (got = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (got == 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

void resize(int master, uint16_t cols, uint16_t rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) throw Error::system(errno);
}

PtyChild spawn(const common::ProcessCommand& command, uint16_t cols, uint16_t rows) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw Error::system(errno);
  char slave_name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
    int err = errno;
    ::close(master);
    throw Error::system(err);
  }
  try {
    resize(master, cols, rows);
  } catch (...) {
    ::close(master);
    throw;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // A new session first; opening the slave then makes it the controlling terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawn_file_actions_addopen(&actions, 0, slave_name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = command.environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = command.program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ::close(master);
    throw Error(fmt::format("{}: {}", std::strerror(rc), command.program));
  }
  return PtyChild(master, pid);
}

}  // namespace companion::pty
