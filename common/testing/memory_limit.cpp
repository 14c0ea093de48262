#include "common/testing/memory_limit.h"

#include <sys/resource.h>

#include <cerrno>

#include <fstream>
#include <string>

#include "common/error.h"

namespace common::test {

void limit_data_growth(size_t bytes) {
  // The limit counts what is mapped already: start from the current size, "VmData:  1234 kB".
  std::ifstream status("/proc/self/status");
  size_t data_kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmData:")) data_kb = std::stoul(line.substr(7));
  if (data_kb == 0) throw Error("no VmData in /proc/self/status");
  rlimit limit{};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0) throw Error::system(errno);
  limit.rlim_cur = data_kb * 1024 + bytes;
  if (::setrlimit(RLIMIT_DATA, &limit) != 0) throw Error::system(errno);
}

}  // namespace common::test
