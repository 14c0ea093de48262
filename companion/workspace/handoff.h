#pragma once
// Handing workspace files to outside programs (LibreOffice, ImageMagick, ffmpeg) so that a folder
// swapped for a link after the path guard ran cannot redirect what they read or write.
//
// A program never gets a workspace path. It reads a file that we opened by walking down from the
// root without following links: the descriptor is kept open in the child and named to it as
// "/proc/self/fd/N", through a link "in.<extension>" in a private run folder, since the programs
// pick a format by the file name's extension. It writes into that private run folder, and what it
// wrote is then published into the workspace with the *at calls on folders opened the same way.

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace companion::handoff {

/// A private folder (mode 0700) for one run of an outside program. Destroying it removes it with
/// the files it holds; errors are ignored.
class RunFolder {
 public:
  /// A new folder below the system's temporary folder (TMPDIR, else /tmp). Its path is a plain
  /// path that nobody else may change. Throws common::Error.
  static RunFolder temporary();
  /// A new hidden folder ".<prefix>-<random>" inside the open folder `parent`, for output too
  /// large to copy: it is on the workspace's file system, so publishing it is a rename. Its path
  /// is "/proc/self/fd/N", valid only in a child that keeps `fd()`. Throws common::Error.
  static RunFolder inside(int parent, std::string_view prefix);

  RunFolder(RunFolder&&) noexcept = default;
  RunFolder& operator=(RunFolder&&) = delete;
  RunFolder(const RunFolder&) = delete;
  ~RunFolder();

  int fd() const { return fd_.get(); }
  /// The folder as a child names it.
  const std::string& path() const { return path_; }
  /// The path of `name` inside it, as a child names it.
  std::string path_of(std::string_view name) const { return path_ + "/" + std::string(name); }
  /// Places the link `name` -> "/proc/self/fd/<file>" in the folder: a child that keeps `file`
  /// opens exactly that file through it. Returns the link's path as the child names it.
  std::string link_to_descriptor(const std::string& name, int file) const;

 private:
  RunFolder(common::UniqueFd parent, std::string name, common::UniqueFd fd, std::string path)
      : parent_(std::move(parent)), name_(std::move(name)), fd_(std::move(fd)), path_(std::move(path)) {}

  common::UniqueFd parent_;  // empty for a temporary folder
  std::string name_;         // inside `parent_`, or the absolute path
  common::UniqueFd fd_;
  std::string path_;
};

/// Opens (creating where missing, `mode` less the umask) the folders `names` one below the other
/// under `root`, never through a link. Throws common::Error: `link_refusal` when one of them is a
/// link, else the system's error.
common::UniqueFd make_folders(const std::filesystem::path& root, std::initializer_list<const char*> names,
                              const char* link_refusal, mode_t mode = 0777);

/// The same without creating anything: empty when one of the folders is missing.
common::UniqueFd find_folders(const std::filesystem::path& root, std::initializer_list<const char*> names,
                              const char* link_refusal);

/// Copies the whole of the open file `from` (from its start) into the open file `to`. Throws
/// common::Error (the system error).
void copy_contents(int from, int to);

}  // namespace companion::handoff
