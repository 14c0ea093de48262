#pragma once
// A POSIX pseudo-terminal with one child process in it: the terminal a view of a station runs
// its multiplexer client in.
//
// Unlike a Windows pseudo-console, the master descriptor we hold keeps the terminal open, an idle
// client prints nothing, and a read after the child has exited fails with EIO.

#include <sys/types.h>

#include <cstdint>

#include "common/process.h"

namespace companion::pty {

/// The master side and the child running on the slave side. Move-only; destroying it ends the
/// child (SIGHUP, then SIGKILL) and reaps it.
class PtyChild {
 public:
  PtyChild() = default;
  PtyChild(int master, pid_t pid) : master_(master), pid_(pid) {}
  PtyChild(PtyChild&& other) noexcept;
  PtyChild& operator=(PtyChild&& other) noexcept;
  ~PtyChild();

  int master() const { return master_; }
  pid_t pid() const { return pid_; }
  /// Ends the child and closes the master; safe to call more than once.
  void end();

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

/// Opens a terminal of cols x rows and starts `command` in it: a session of its own with the
/// terminal as its controlling terminal and as its three standard streams. Throws common::Error.
PtyChild spawn(const common::ProcessCommand& command, uint16_t cols, uint16_t rows);

/// Sets the terminal's size. Throws common::Error.
void resize(int master, uint16_t cols, uint16_t rows);

}  // namespace companion::pty
