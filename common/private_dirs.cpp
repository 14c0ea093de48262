/*
 * Creates a folder chain from the top down, giving each folder it makes mode 0700.
 */
#include "common/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/error.h"

namespace common {

void create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  // The parent check ends the recursion at "/", whose parent path is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) create_private_directories(dir.parent_path());
  // EEXIST is accepted, so a folder made by another process between the stat and the mkdir is no
  // error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Error::system(errno, dir);
}

}  // namespace common
