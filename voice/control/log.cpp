#include "voice/control/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace voice {
namespace {

std::string log_line(std::string_view message) {
  std::string line = "[quarn-voice] ";
  line.append(message);
  line += '\n';
  return line;
}

}  // namespace

void log(std::string_view message) {
  const std::string line = log_line(message);
  // One write(2) per line: stderr is unbuffered and shared by every thread of the program.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace voice
