#include "companion/testing/link_flipper.h"

#include <fcntl.h>
#include <stdio.h>

#include <stdexcept>

namespace companion::test {

LinkFlipper::LinkFlipper(std::filesystem::path a, std::filesystem::path b)
    : a_(std::move(a)), b_(std::move(b)) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0)
        flipped_.store(true);
      else
        stop_.store(true);  // nothing to race with: the constructor reports it
    }
  });
  while (!flipped_.load() && !stop_.load()) std::this_thread::yield();
  if (!flipped_.load()) {
    thread_.join();
    throw std::runtime_error("cannot exchange " + a_.string() + " and " + b_.string());
  }
}

LinkFlipper::~LinkFlipper() {
  stop_.store(true);
  thread_.join();
}

}  // namespace companion::test
