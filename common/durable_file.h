#pragma once
// Writing files so that a crash or a full disk never leaves a half-written target behind.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

/// A temporary file created exclusively (it must not exist), written and flushed to disk.
/// Destroying it removes the file unless it was renamed away; the removal's failure is ignored.
class StagedFile {
 public:
  /// Throws common::Error (the system error) when the file cannot be created, written or flushed;
  /// nothing is left behind then.
  StagedFile(std::filesystem::path path, std::string_view bytes, mode_t mode);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// Hard-links the file to `target`; never replaces an existing target. Returns 0 or the errno.
  int link_to(const std::filesystem::path& target) const noexcept;
  /// Renames the file over `target`. Throws common::Error.
  void rename_to(const std::filesystem::path& target);
  /// Removes the file now. Throws common::Error when that fails.
  void remove();

 private:
  std::filesystem::path path_;
  bool present_ = true;
};

/// Flushes a folder so that entries created in it survive a crash. Throws common::Error.
void sync_directory(const std::filesystem::path& dir);

/// Replaces `target` through a new hidden temporary sibling (".<name>.<random>.tmp") that is
/// written, flushed and renamed over it. The target either keeps its old content or gets all of
/// the new. Throws common::Error.
void write_replace(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

/// Creates or truncates `path`, writes `bytes` and flushes them to disk. Throws common::Error.
void write_truncate_flush(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

/// Reads a whole file. Throws common::Error (the system error) when it cannot.
std::string read_file(const std::filesystem::path& path);

}  // namespace common
