/*
 * Test helpers for filesystem races and checks. LinkFlipper's constructor starts a thread that
 * exchanges two paths in a loop, waits for the first exchange, and shares the stop_ and flipped_
 * atomics with that thread; the destructor sets stop_ and joins. attempts_through retries a
 * callback against a deadline, and names_in and files_holding list a folder or search file
 * contents.
 */
#include "companion/testing/link_flipper.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <stdexcept>

#include "common/durable_file.h"

namespace companion::test {

LinkFlipper::LinkFlipper(std::filesystem::path a, std::filesystem::path b)
    : a_(std::move(a)), b_(std::move(b)) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      // RENAME_EXCHANGE swaps both names in one step, so neither name is ever missing; any
      // failure, the first or a later one, ends the loop.
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0)
        flipped_.store(true);
      else
        stop_.store(true);  // nothing to race with: the constructor reports it
    }
  });
  while (!flipped_.load() && !stop_.load()) std::this_thread::yield();
  // The thread is joined before throwing because the destructor does not run for a failed
  // constructor, and destroying a joinable std::thread terminates the program.
  if (!flipped_.load()) {
    thread_.join();
    throw std::runtime_error("cannot exchange " + a_.string() + " and " + b_.string());
  }
}

LinkFlipper::~LinkFlipper() {
  stop_.store(true);
  thread_.join();
}

size_t attempts_through(size_t attempts, const std::function<bool()>& attempt, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t through = 0;
  // With attempts 5 the loop calls at least five times and keeps on while none has succeeded; the
  // deadline is checked only from the second call, so even attempts 0 makes one call.
  for (size_t made = 0; made < attempts || through == 0; ++made) {
    if (made > 0 && std::chrono::steady_clock::now() >= deadline) break;
    if (attempt()) ++through;
  }
  return through;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> files_holding(const std::filesystem::path& root, std::string_view text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // is_regular_file follows a link to a file, so links are skipped separately; the recursive
    // iterator does not enter linked folders by default.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    if (common::read_file(entry.path()).find(text) != std::string::npos)
      found.push_back(entry.path().lexically_relative(root));
  }
  return found;
}

}  // namespace companion::test
