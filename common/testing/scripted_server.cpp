/*
 * Serves loopback connections one at a time on one thread: serve accepts, reads the request,
 * records it under the mutex and hands the descriptor to the script. The served descriptor is
 * published in connection_ so the destructor can shut it down along with the listener, waking a
 * blocked accept or script I/O. The free functions count entries of /proc/self folders.
 */
#include "common/testing/scripted_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

namespace common::test {
namespace {

/// The request head and as many body bytes as its Content-Length names, or what came before the
/// client stopped sending.
std::string read_request(int fd) {
  std::string in;
  char buf[4096];
  // Unknown until the blank line ending the head has arrived.
  size_t want = std::string::npos;
  while (want == std::string::npos || in.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    const size_t blank = in.find("\r\n\r\n");
    if (want == std::string::npos && blank != std::string::npos) {
      // Exact-case header match, counted only before the blank line: blank at 40 and
      // "Content-Length: 5" give want = 40 + 4 + 5 = 49.
      const size_t at = in.find("Content-Length: ");
      want = blank + 4 + (at == std::string::npos || at > blank ? 0 : std::stoul(in.substr(at + 16)));
    }
  }
  return in;
}

size_t entries(const char* folder) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  // Started in the body, after every member (the listener included) exists.
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_.store(true);
  ::shutdown(listener_.fd.get(), SHUT_RDWR);
  if (const int fd = connection_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
}

void ScriptedServer::serve() {
  for (;;) {
    UniqueFd connection(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // Any other error, including the one the destructor's shutdown causes, ends serving.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    connection_.store(connection.get());
    // Checked after publishing the descriptor, so either the destructor saw it or serve sees
    // stopping_ here.
    if (stopping_.load()) ::shutdown(connection.get(), SHUT_RDWR);
    std::string request = read_request(connection.get());
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    // The request is recorded first, so requests() already lists it while the script runs.
    script_(*this, connection.get());
    // Cleared before the descriptor closes, so the destructor never shuts down a number reused
    // later.
    connection_.store(-1);
    if (stopping_.load()) return;
  }
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedServer::wait_for_hang_up(int fd, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stopping()) return false;
    pollfd p{fd, POLLIN, 0};
    // Polls at most 50 ms at a time so stopping() is seen promptly; timeouts and poll errors just
    // loop, and received bytes are discarded.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return !(n < 0 && errno == EINTR);
  }
}

bool send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send also counts as failure.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t thread_count() { return entries("/proc/self/task"); }

// The scan's own open descriptor of /proc/self/fd is counted too, so compare counts taken the same
// way.
size_t descriptor_count() { return entries("/proc/self/fd"); }

std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    ids.insert(it->path().filename().string());
  return ids;
}

bool no_thread_but(const std::set<std::string>& before) {
  const auto now = thread_ids();
  // Both sets are sorted: before {10, 11} and now {10} give true, now {10, 12} false.
  return std::includes(before.begin(), before.end(), now.begin(), now.end());
}

}  // namespace common::test
