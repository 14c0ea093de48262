/*
 * Keeps a pseudo-terminal's master descriptor together with the pid of the child on its slave
 * side. spawn opens, unlocks and sizes the master before it starts the command on the slave's
 * name, then hands both to a PtyChild. end runs on destruction and before move-assignment: it
 * hangs up the child, sends SIGKILL if the child is still running, reaps it and closes the master.
 */
#include "companion/terminals/pty.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/unique_fd.h"

namespace companion::pty {

using common::Error;

PtyChild::PtyChild(PtyChild&& other) noexcept
    : master_(std::exchange(other.master_, -1)), pid_(std::exchange(other.pid_, -1)) {}

PtyChild& PtyChild::operator=(PtyChild&& other) noexcept {
  if (this != &other) {
    // The held child and descriptor are ended first so they are not lost when overwritten.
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
    // Up to 50 polls 2 ms apart, about 100 ms, while waitpid reports that the child is still
    // running.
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
  common::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) throw Error::system(errno);
  char slave_name[128];
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0)
    throw Error::system(errno);
  // Sizing the terminal before the spawn means the client starts at cols x rows.
  resize(master.get(), cols, rows);
  const pid_t pid = common::spawn_on_terminal(command, slave_name);
  return PtyChild(master.release(), pid);
}

}  // namespace companion::pty
