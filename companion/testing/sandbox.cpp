/*
 * Sets up a scratch install for running quarn-companion in tests: a temporary folder holding a
 * copy of the program in bin/, a home/ folder, and an env map that every run copies into its
 * command. run waits for the result, start returns a Running that reads stdout through a pipe, and
 * start_logged sends output to numbered files. Running keeps unread stdout in buffered_, so
 * read_line and finish together see each byte once. The destructor stops sessions still running
 * under a vornd placed in bin/.
 */
#include "companion/testing/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/text.h"

namespace companion::test {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  fs::create_directories(bin());
  fs::create_directories(home());
  fs::copy_file(fs::path(QUARN_BIN_DIR) / "quarn-companion", program());
  // A nullopt entry removes the variable from the child's environment, so values from the test
  // runner's own environment cannot leak in.
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "LOCALAPPDATA", "USERPROFILE",
        "QUARN_WORKSPACE", "QUARN_ACCOUNT_ID", "QUARN_TELEGRAM_URL", "QUARN_TELEGRAM_DEV_PROFILE", "TMUX",
        "QUARN_VOICE_CTL", "QUARN_VOICE_KOKORO", "QUARN_VOICE_ORIGINS"})
    env[name] = std::nullopt;
  env["HOME"] = home().string();
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
}

Sandbox::~Sandbox() {
  const fs::path vornd = bin() / "vornd";
  std::error_code ec;
  // With no vornd in bin/ there are no sessions to stop; the error_code keeps exists from
  // throwing.
  if (!fs::exists(vornd, ec)) return;
  try {
    common::ProcessCommand list(vornd.string(), {"session", "list"});
    list.env = env;
    const std::string sessions = common::run_process(list, std::chrono::seconds(20)).out;
    // One "NAME running" or "NAME stopped" a line.
    for (std::string_view line : common::split(sessions, '\n')) {
      const size_t space = line.find(' ');
      // Only a line of the form "NAME running" leads to a stop; a line with no space or any other
      // status, such as "ws stopped", is skipped.
      if (space == std::string_view::npos || line.substr(space + 1) != "running") continue;
      common::ProcessCommand stop(vornd.string(), {"session", "stop", std::string(line.substr(0, space))});
      stop.env = env;
      common::run_process(stop, std::chrono::seconds(20));
    }
  } catch (const common::Error&) {
    // The folder's own sweep still ends the servers; a destructor must not throw.
  }
}

common::ProcessResult Sandbox::run(const std::vector<std::string>& args) const {
  common::ProcessCommand cmd(program().string(), args);
  cmd.env = env;
  return common::run_process(cmd, std::chrono::seconds(60));
}

std::unique_ptr<common::Child> Sandbox::start_logged(const std::vector<std::string>& args, int n) const {
  common::ProcessCommand cmd(program().string(), args);
  cmd.env = env;
  // For example, n 2 gives out-2.txt and err-2.txt in the root.
  return std::make_unique<common::Child>(cmd, root() / fmt::format("out-{}.txt", n),
                                         root() / fmt::format("err-{}.txt", n));
}

// stream is the file prefix, "out" or "err"; a file that cannot be read yet, such as one not yet
// written, gives an empty text.
std::string Sandbox::output(const char* stream, int n) const {
  try {
    return common::read_file(root() / fmt::format("{}-{}.txt", stream, n));
  } catch (const common::Error&) {
    return "";
  }
}

void Sandbox::add_program(const std::string& name, const std::string& script) const {
  fs::path path = bin() / name;
  common::test::write_text(path, "#!/bin/sh\n" + script);
  fs::permissions(path, fs::perms::owner_all);
}

fs::path Sandbox::write_credentials(const std::string& name, const std::string& server,
                                    const std::string& device_id) const {
  fs::path path = root() / name;
  // Doubled braces are literal braces in fmt; the token is 64 'a' characters.
  common::test::write_text(
      path, fmt::format(R"({{"version":1,"server":"{}","device_id":"{}","device_token":"{}"}})", server,
                        device_id, std::string(64, 'a')));
  return path;
}

std::unique_ptr<Running> Sandbox::start(const std::vector<std::string>& args) const {
  common::ProcessCommand cmd(program().string(), args);
  cmd.env = env;
  return std::make_unique<Running>(std::make_unique<common::PipedChild>(cmd));
}

Running::Running(std::unique_ptr<common::PipedChild> child) : child_(std::move(child)) {}

// The child (killed if it still runs) goes with `child_`.
Running::~Running() = default;

// A complete line already in buffered_ is returned before any read; for example "ab\ncd" returns
// "ab" and keeps "cd" for the next call or for finish.
std::optional<std::string> Running::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{child_->out_fd(), POLLIN, 0};
    // left is truncated to whole milliseconds; zero or less means the deadline passed, and poll
    // timing out or failing also gives nothing.
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(child_->out_fd(), buffer, sizeof buffer);
    // Zero means the child closed its stdout, so no further line can arrive.
    if (n <= 0) return std::nullopt;
    buffered_.append(buffer, static_cast<size_t>(n));
  }
}

void Running::interrupt() const { ::kill(child_->pid(), SIGINT); }

common::ProcessResult Running::finish() {
  common::ProcessResult result;
  auto drain = [](int fd, std::string& into) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<size_t>(n));
  };
  // Text read by read_line but not yet returned as a line comes first, keeping the output in
  // order.
  result.out = std::move(buffered_);
  drain(child_->out_fd(), result.out);
  drain(child_->err_fd(), result.err);
  result.code = child_->wait();
  return result;
}

}  // namespace companion::test
