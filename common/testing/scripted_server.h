#pragma once
// Test support: a loopback server that plays a script on each connection it accepts, for clients
// that must cope with servers that misbehave (trickling, never ending, lying about lengths).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/testing/loopback_port.h"
#include "common/unique_fd.h"

namespace common::test {

/// Listens on 127.0.0.1 from construction until destruction, one thread. Each connection's request
/// (its head and Content-Length bytes of body) is read and recorded, then `script` runs with the
/// connection. The destructor closes the listener and the connection being served, so a script
/// that writes for ever ends at its next write; `stopping()` tells it to end sooner.
class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedServer& server, int fd)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return listener_.port; }
  /// "127.0.0.1:PORT"
  std::string address() const { return listener_.address(); }
  /// The requests received so far, as their bytes.
  std::vector<std::string> requests() const;
  bool stopping() const { return stopping_.load(); }
  /// Waits up to `limit` for the client to close its side of the connection (or reset it), so a
  /// script can see that the client hung up. True when it did.
  bool wait_for_hang_up(int fd, std::chrono::milliseconds limit) const;

 private:
  void serve();

  Script script_;
  LoopbackPort listener_{true};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connection_{-1};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

/// Sends all of `bytes` without raising SIGPIPE; false once the peer is gone.
bool send_bytes(int fd, std::string_view bytes);

/// Threads of this process, from /proc/self/task.
size_t thread_count();

/// The ids of this process's threads, from /proc/self/task. A thread that has just been joined
/// may still be listed for a moment, so compare with `no_thread_but` rather than by count.
std::set<std::string> thread_ids();

/// True when every thread of this process now is one of `before`: none started since is left.
bool no_thread_but(const std::set<std::string>& before);

/// Open descriptors of this process, from /proc/self/fd.
size_t descriptor_count();

}  // namespace common::test
