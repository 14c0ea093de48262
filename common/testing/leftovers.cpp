/*
 * Finds and ends the processes still tied to a folder by scanning /proc. processes_under builds
 * the set of listening Unix sockets under the folder once, then checks every numeric /proc entry
 * other than this process and ended ones: its working folder, its program file, each environment
 * value and each open descriptor against that set. end_processes_under sends SIGTERM, polls
 * has_ended through wait_until, then rescans and sends SIGKILL to the old and new pids alike.
 */
#include "common/testing/leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "common/testing/wait.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace common::test {

namespace fs = std::filesystem;

namespace {

bool inside(std::string_view path, std::string_view dir) {
  // Needs a '/' right after the prefix, so "/tmp/a-other" is not inside "/tmp/a" and "/tmp/a" is
  // not inside itself; "/tmp/a/x" is, since its byte 6 is '/'.
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

bool names_dir(std::string_view text, std::string_view dir) { return text == dir || inside(text, dir); }

// A /proc file's text; empty when the process has gone, also while it is read (ESRCH).
std::string read_all(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  // No size cap; a read error gives empty text, the same as a process that has gone.
  return common::read_all(fd.get(), std::numeric_limits<size_t>::max()).value_or(std::string());
}

// Inodes of the listening Unix sockets bound to a path in `dir` (/proc/net/unix: the flag
// 00010000 marks a listening socket; the inode is the seventh column, the path the eighth).
std::set<std::string> listening_sockets_in(std::string_view dir) {
  std::set<std::string> inodes;
  std::istringstream lines(read_all("/proc/net/unix"));
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    // Lines with fewer than eight fields, such as unbound sockets with no path, fail extraction
    // and are skipped; the inode is wrapped the way /proc/PID/fd links name sockets.
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path && flags == "00010000" &&
        inside(path, dir))
      inodes.insert("socket:[" + inode + "]");
  }
  return inodes;
}

bool holds_socket(const fs::path& proc, const std::set<std::string>& sockets) {
  // With no socket to match, the descriptor listing is not read at all.
  if (sockets.empty()) return false;
  std::error_code ec;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (!ec && sockets.contains(target.string())) return true;
    // The loop condition tests ec, so a link that could not be read must not stop the walk over
    // the remaining descriptors.
    ec.clear();
  }
  return false;
}

bool environment_names(const fs::path& proc, std::string_view dir) {
  const std::string environ = read_all(proc / "environ");
  // The trailing NUL yields an empty last piece with no '=', which is skipped; only the whole
  // value after the first '=' is compared, so a list value matches only when it begins inside dir.
  for (std::string_view entry : common::split(environ, '\0')) {
    if (const size_t eq = entry.find('=');
        eq != std::string_view::npos && names_dir(entry.substr(eq + 1), dir))
      return true;
  }
  return false;
}

}  // namespace

bool has_ended(pid_t pid) {
  const std::string stat = read_all(fs::path("/proc") / std::to_string(pid) / "stat");
  const size_t close = stat.rfind(')');
  // The command name in parentheses may hold spaces or ')', so the state letter is found two bytes
  // after the last ')'; 'Z' marks a zombie, and an unreadable stat counts as ended.
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

std::vector<pid_t> processes_under(const fs::path& dir) {
  // Removes "." and ".." parts and doubled separators so the prefix tests compare like with like.
  const std::string root = dir.lexically_normal().string();
  const std::set<std::string> sockets = listening_sockets_in(root);
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == self || has_ended(pid)) continue;
    std::error_code link_ec;
    const std::string cwd = fs::read_symlink(it->path() / "cwd", link_ec).string();
    // A link that cannot be read leaves an empty string, which names no folder.
    const std::string exe = fs::read_symlink(it->path() / "exe", link_ec).string();
    if (names_dir(cwd, root) || names_dir(exe, root) || environment_names(it->path(), root) ||
        holds_socket(it->path(), sockets))
      found.push_back(pid);
  }
  return found;
}

void end_processes_under(const fs::path& dir, std::chrono::milliseconds grace) {
  std::vector<pid_t> pids = processes_under(dir);
  if (pids.empty()) return;
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  auto all_gone = [&] { return std::all_of(pids.begin(), pids.end(), has_ended); };
  if (wait_until(all_gone, grace)) return;
  // Interactive shells ignore SIGTERM; whatever they started may have appeared meanwhile.
  for (pid_t pid : processes_under(dir)) pids.push_back(pid);
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  // The result is ignored: the call returns after at most five more seconds either way.
  wait_until(all_gone, std::chrono::seconds(5));
}

}  // namespace common::test
