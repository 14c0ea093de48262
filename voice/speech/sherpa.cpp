#include "voice/speech/sherpa.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "voice/speech/sherpa_api.h"

namespace voice::sherpa {

std::optional<std::string> version_error(std::string_view reported) {
  if (reported == kVersion) return std::nullopt;
  return fmt::format("sherpa-onnx {} found, {} needed", reported, kVersion);
}

std::optional<std::string> check_library() {
  const char* reported = SherpaOnnxGetVersionStr();
  return version_error(reported == nullptr ? "(unknown)" : reported);
}

bool loads_in_child(const std::function<bool()>& create) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child only reports; _exit skips destructors and atexit work that belong to the parent.
    // An exception must not unwind into the parent's code running on in the child.
    bool loaded = false;
    try {
      loaded = create();
    } catch (...) {
    }
    ::_exit(loaded ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace voice::sherpa
