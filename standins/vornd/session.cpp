#include "standins/vornd/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"

namespace fs = std::filesystem;

namespace vornd {
namespace {

// sockaddr_un::sun_path is 108 bytes on Linux, and tmux refuses a path that does not fit with
// its terminating NUL.
constexpr size_t kMaxSocketPath = 107;

// A tmux client command answers at once; this only guards against a wedged server.
constexpr std::chrono::seconds kTmuxTimeout{10};

uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

fs::path short_socket_dir() { return fs::temp_directory_path() / fmt::format("vornd-{}", ::getuid()); }

/// The folder of short sockets must be ours alone: anyone who could replace a socket there could
/// take over the panes behind it.
void make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw common::Error::system(errno, dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw common::Error::system(errno, dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    throw common::Error(fmt::format("Socket folder is not private: {}", dir.string()));
}

/// tmux reads an argument that ends in ';' as a command separator, and one that ends in "\;" as
/// ending in a plain ';'. Text from outside (typed text, statuses) must reach tmux unchanged.
std::string tmux_literal(std::string arg) {
  if (!arg.empty() && arg.back() == ';') arg.insert(arg.size() - 1, 1, '\\');
  return arg;
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

fs::path vornd_home() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && fs::path(config).is_absolute()) return fs::path(config) / "vornd";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home) / ".config" / "vornd";
  throw common::Error("Neither XDG_CONFIG_HOME nor HOME is set");
}

fs::path sessions_dir() { return vornd_home() / "sessions"; }

fs::path bindable_socket(const fs::path& socket) {
  std::error_code ec;
  if (fs::is_symlink(socket, ec)) {
    fs::path target = fs::read_symlink(socket, ec);
    if (!ec) return target;
  }
  if (socket.native().size() <= kMaxSocketPath) return socket;
  return short_socket_dir() / fmt::format("{:016x}.sock", fnv1a(socket.native()));
}

Session Session::named(const std::string& name) {
  if (!plain_name(name)) throw common::Error(fmt::format("Invalid session name: {}", name));
  fs::path folder = sessions_dir() / name;
  return Session(name, folder, folder / "vornd.sock");
}

Session Session::at_socket(const fs::path& socket) {
  fs::path folder = socket.parent_path();
  return Session(folder.filename().string(), folder, socket);
}

Session::Session(std::string name, fs::path folder, fs::path socket)
    : name_(std::move(name)),
      folder_(std::move(folder)),
      socket_(std::move(socket)),
      bindable_(bindable_socket(socket_)) {}

void Session::prepare() const {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) throw common::Error::system(ec.value(), folder_);
  fs::permissions(folder_, fs::perms::owner_all, ec);
  if (bindable_ == socket_) return;
  make_private_dir(bindable_.parent_path());
  if (fs::is_symlink(socket_, ec)) return;
  fs::remove(socket_, ec);
  fs::create_symlink(bindable_, socket_, ec);
  if (ec) throw common::Error::system(ec.value(), socket_);
}

common::ProcessCommand Session::tmux(std::vector<std::string> args) const {
  std::vector<std::string> argv{"-S", bindable_.string()};
  for (std::string& arg : args) argv.push_back(tmux_literal(std::move(arg)));
  common::ProcessCommand command("tmux", std::move(argv));
  command.remove_env("TMUX").remove_env("TMUX_PANE");
  return command;
}

common::ProcessResult Session::run_tmux(std::vector<std::string> args) const {
  try {
    return common::run_process(tmux(std::move(args)), kTmuxTimeout);
  } catch (const common::Error& e) {
    throw common::Error("tmux could not be run", e);
  }
}

bool Session::running() const {
  common::ProcessResult listed = run_tmux({"list-sessions", "-F", "#{session_name}"});
  return listed.code == 0 && !listed.timed_out;
}

common::Error not_running(const Session& session) {
  return common::Error(fmt::format("Session {} is not running", session.name()));
}

}  // namespace vornd
