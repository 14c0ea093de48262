#pragma once
// Swaps two names over and over on a thread of its own, for tests of races with a local process
// that replaces a folder by a link while requests run.

#include <atomic>
#include <filesystem>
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

/// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

/// The regular files below `root` (never through a link) whose content holds `text`, relative.
std::vector<std::string> files_holding(const std::filesystem::path& root, std::string_view text);

}  // namespace companion::test
