#include "companion/voice_bridge/voice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/process.h"
#include "common/unique_fd.h"

namespace companion::voice {

namespace {

/// Whether something accepts a TCP connection on 127.0.0.1:port within `wait_ms`.
bool port_answers(uint16_t port, int wait_ms) {
  const common::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return false;
  const int fd = socket.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, wait_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  return ok;
}

}  // namespace

void spawn_windows_voice() {
  try {
    const std::filesystem::path program = common::executable_dir() / "quarn-voice";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec)) return;
    if (port_answers(8802, 150)) return;
    common::ProcessCommand cmd(program.string());
    cmd.set_env("QUARN_VOICE_LISTEN", "0").set_env("QUARN_VOICE_START_ON", "0");
    if (const char* local = std::getenv("LOCALAPPDATA"))
      cmd.set_env("QUARN_VOICE_MODELS", (std::filesystem::path(local) / "quarn-voice" / "models").string());
    common::spawn_detached(cmd);
  } catch (...) {
    // The voice program is optional; the companion works without it.
  }
}

RouteOutcome handle(std::string_view, std::string_view, const nlohmann::json&) { return std::nullopt; }

}  // namespace companion::voice
