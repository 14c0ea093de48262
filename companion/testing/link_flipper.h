#pragma once
// Swaps two names over and over on a thread of its own, for tests of races with a local process
// that replaces a folder by a link while requests run.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace companion::test {

/// Exchanges `a` and `b` (both must exist, typically a folder and a link) atomically, again and
/// again, from construction until destruction. The constructor returns after the first exchange.
class LinkFlipper {
 public:
  LinkFlipper(std::filesystem::path a, std::filesystem::path b);
  ~LinkFlipper();
  LinkFlipper(const LinkFlipper&) = delete;
  LinkFlipper& operator=(const LinkFlipper&) = delete;

 private:
  std::filesystem::path a_;
  std::filesystem::path b_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> flipped_{false};
  std::thread thread_;
};

/// Calls `attempt` at least `attempts` times and then on until one call has returned true (an
/// attempt that got through while a link flips), but stops once `limit` has passed. Returns how
/// many calls returned true. On a loaded machine every one of a fixed count of attempts can meet the
/// link, so a race test that needs one to get through tries for a time instead.
size_t attempts_through(size_t attempts, const std::function<bool()>& attempt,
                        std::chrono::seconds limit = std::chrono::seconds(60));

/// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

/// The regular files below `root` (never through a link) whose content holds `text`, relative.
std::vector<std::string> files_holding(const std::filesystem::path& root, std::string_view text);

}  // namespace companion::test
