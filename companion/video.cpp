/*
 * Finds and creates the inbox history folder under a workspace root, refusing the path when it is
 * a link.
 */
#include "companion/video.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "common/error.h"

namespace companion::video {

std::filesystem::path history_dir(const std::filesystem::path& root) {
  std::filesystem::path dir = root / "inbox" / ".history";
  struct stat st;
  // lstat does not follow the last component, so a link there is detected instead of being
  // followed.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    throw common::Error("history folder is a link; refusing");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw common::Error(ec.message());
  return dir;
}

RouteOutcome handle(const std::filesystem::path&, std::string_view, std::string_view, const nlohmann::json&) {
  return std::nullopt;
}

}  // namespace companion::video
