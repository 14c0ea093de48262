#include "common/testing/wait.h"

#include <algorithm>
#include <thread>

namespace common::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Short naps first, so a condition that comes true at once costs little; then at most 50 ms,
  // so a slow condition (an HTTP call, a scan of /proc) is not asked hundreds of times a second.
  std::chrono::milliseconds nap(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace common::test
