/*
 * Linux versions of the platform helpers: paths compared by component, child commands for the
 * multiplexer with VORND_* variables removed, immediate exit, and Ctrl+C read as a descriptor.
 * CtrlC blocks SIGINT and opens a signalfd for it. wait_readable and check_interrupt poll that
 * descriptor and throw Interrupted when it is readable.
 */
#include "companion/core/platform.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "common/error.h"

extern char** environ;

namespace companion::platform {

std::filesystem::path plain_path(std::filesystem::path path) {
  const std::string text = path.string();
  // "\\?\C:\x" gives "C:\x". A rest that starts with "UNC\" or has 260 or more characters keeps
  // the prefix.
  if (text.size() > 3 && text.compare(0, 4, R"(\\?\)") == 0) {
    std::string rest = text.substr(4);
    if (rest.size() <= 3 || (rest.size() < 260 && rest.compare(0, 4, R"(UNC\)") != 0)) return rest;
  }
  return path;
}

common::ProcessCommand url_opener(const std::string& url) {
  return common::ProcessCommand("xdg-open", {url});
}

bool vornd_env_key(std::string_view name) {
  static constexpr std::string_view kPrefix = "VORND_";
  if (name.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    // Only ASCII letters are upper-cased, so "vornd_x" matches and other bytes must equal the
    // prefix exactly.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

common::ProcessCommand vornd_command(const std::filesystem::path& program) {
  common::ProcessCommand cmd(program.string());
  // environ may be null. An entry without '=' makes the whole entry the name.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // The name is copied because the view points into environ.
    if (vornd_env_key(name)) cmd.remove_env(std::string(name));
  }
  return cmd;
}

common::ProcessCommand vornd_command_pty(const std::filesystem::path& program) {
  common::ProcessCommand cmd = vornd_command(program);
  cmd.in = cmd.out = cmd.err = common::Stdio::inherit;  // the terminal is all three
  return cmd;
}

std::optional<std::filesystem::path> user_runtime_dir() {
  const char* local = std::getenv("LOCALAPPDATA");
  // There is no fallback folder, so callers must handle nullopt.
  if (local == nullptr) return std::nullopt;
  return std::filesystem::path(local) / "QUARN" / "run";
}

namespace {

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : p) {
    std::string s = part.string();
    // A leading "." of a relative path is kept; others, and the empty name a trailing separator
    // leaves, carry no meaning.
    if (s.empty() || (s == "." && !first)) continue;
    // Only the first kept component may be ".". For "./a/./b" this gives [".", "a", "b"], so "./a"
    // and "a" differ.
    first = false;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto in = components(inner);
  auto out = components(outer);
  // For inner "/a/b/c" and outer "/a/b/", ["/","a","b"] is a prefix, so the result is true.
  // "/a/bc" is not inside "/a/b".
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

std::string exe_name(std::string_view name) { return std::string(name); }

void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  // Flushes all C stdio streams, because _Exit skips every flush.
  std::fflush(nullptr);
  std::_Exit(code);
}

void exec_or_wait(const common::ProcessCommand& command) {
  std::cout.flush();
  // Our buffered output must reach the shared streams before the child writes to them.
  std::fflush(nullptr);
  end_process(common::run_foreground(command));
}

CtrlC::CtrlC() {
  sigset_t interrupt, old;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // pthread_sigmask returns the error number and does not set errno.
  if (int rc = pthread_sigmask(SIG_BLOCK, &interrupt, &old); rc != 0)
    throw common::Error::system("sigprocmask", rc);
  // The earlier mask is kept so neither the failure path nor the destructor unblocks a SIGINT that
  // was blocked before.
  was_blocked_ = sigismember(&old, SIGINT) == 1;
  fd_ = ::signalfd(-1, &interrupt, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) {
    const int err = errno;
    // The destructor will not run after a throw, so the mask is restored here.
    if (!was_blocked_) pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    throw common::Error::system("signalfd", err);
  }
}

CtrlC::~CtrlC() {
  signalfd_siginfo info;
  // The descriptor is nonblocking, so the loop ends once the queue is empty. Without draining,
  // unblocking would deliver the queued SIGINT.
  while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  ::close(fd_);
  if (!was_blocked_) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  }
}

bool wait_readable(int fd, int interrupt_fd, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so retries after EINTR do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // ceil turns 0.4 ms left into 1, not into a busy 0. The clamp keeps the value inside int and
    // turns a passed deadline into 0.
    const int wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
    // poll ignores entries with a negative descriptor.
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) throw common::Error::system("poll", errno);
    if (fds[1].revents != 0) throw Interrupted();
    if (fds[0].revents != 0) return true;
    // false comes only from a zero-timeout poll that found nothing. An EINTR loops again.
    if (n == 0 && wait_ms == 0) return false;
  }
}

void check_interrupt(int interrupt_fd) {
  pollfd fd{interrupt_fd, POLLIN, 0};
  if (interrupt_fd >= 0 && ::poll(&fd, 1, 0) > 0 && fd.revents != 0) throw Interrupted();
}

}  // namespace companion::platform
