#pragma once
// Test support: a TCP socket on a free 127.0.0.1 port, for tests that need a port where something
// answers (listening) or where nothing does (only bound, so no one else takes it meanwhile).

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/unique_fd.h"

namespace common::test {

struct LoopbackPort {
  explicit LoopbackPort(bool listening);
  UniqueFd fd;
  uint16_t port = 0;
  /// "127.0.0.1:PORT"
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

/// A TCP connection to 127.0.0.1:`port` that has sent nothing yet, or -1 (the caller closes it).
int connect_to(uint16_t port);

}  // namespace common::test
