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
  /// The same, named `name` inside the open folder `dir`, which must stay open while this lives.
  StagedFile(int dir, std::string name, std::string_view bytes, mode_t mode);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  /// The path given, or the name inside the folder given.
  const std::filesystem::path& path() const { return path_; }
  /// Hard-links the file to `target`; never replaces an existing target. Returns 0 or the errno.
  int link_to(const std::filesystem::path& target) const noexcept;
  /// Hard-links the file to `name` in the open folder `dir`, the same way.
  int link_at(int dir, const std::string& name) const noexcept;
  /// Renames the file over `target`. Throws common::Error.
  void rename_to(const std::filesystem::path& target);
  /// Renames the file over `name` in the open folder `dir`. Throws common::Error.
  void rename_at(int dir, const std::string& name);
  /// Removes the file now. Throws common::Error when that fails.
  void remove();

 private:
  int dir_;
  std::filesystem::path path_;
  bool present_ = true;
};

/// Flushes a folder so that entries created in it survive a crash. Throws common::Error.
void sync_directory(const std::filesystem::path& dir);

/// The hidden temporary sibling name for `name`: ".<name>.<16 random hex digits>.tmp", with a
/// long name shortened so that the result stays a valid file name.
std::string temp_name_for(std::string_view name);

/// Whether `name` has the form that temp_name_for gives.
bool is_temp_name(std::string_view name);

/// Replaces `target` through a new hidden temporary sibling (".<name>.<random>.tmp") that is
/// written, flushed and renamed over it. The target either keeps its old content or gets all of
/// the new. Throws common::Error.
void write_replace(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644);

/// write_replace for `name` inside the open folder `dir`; the folder is flushed afterwards.
void write_replace_at(int dir, const std::string& name, std::string_view bytes, mode_t mode = 0644);

/// Creates or truncates `path`, writes `bytes` and flushes them to disk. Throws common::Error.
void write_truncate_flush(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

/// Reads a whole file. Throws common::Error (the system error) when it cannot.
std::string read_file(const std::filesystem::path& path);

/// Reads the whole file `name` inside the open folder `dir`, never following a link at that name.
/// Throws common::Error (the system error) when it cannot.
std::string read_file_at(int dir, const std::string& name);

}  // namespace common
