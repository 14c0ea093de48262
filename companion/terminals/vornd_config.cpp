#include "companion/terminals/vornd_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "common/durable_file.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "companion/workspace/own_folder.h"

namespace companion::terminals {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigName = "vornd.toml";

constexpr std::string_view kDefaultConfig =
    "# QUARN panel terminals (Companion). Delete to restore defaults.\n"
    "onboarding = false\n"
    "[ui]\n"
    "mouse_capture = false\n"
    "sidebar_start_collapsed = true\n";

}  // namespace

std::optional<std::string> patch_config(std::string_view text) {
  // Already decided by the user (even "true"): leave it.
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    size_t first = line.find_first_not_of(" \t\r\v\f");
    if (first != std::string_view::npos && line.substr(first).rfind("mouse_capture", 0) == 0)
      return std::nullopt;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string out;
  bool inserted = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string_view piece =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos + 1);
    out += piece;
    if (!inserted && common::trim(piece) == "[ui]") {
      if (piece.back() != '\n') out += '\n';
      out += "mouse_capture = false\n";
      inserted = true;
    }
    pos += piece.size();
  }
  if (!inserted) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "[ui]\nmouse_capture = false\n";
  }
  return out;
}

fs::path prepare_config(const fs::path& root) {
  try {
    const common::UniqueFd folder = own_folder::make(root);
    struct stat st;
    if (::fstatat(folder.get(), kConfigName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      common::write_replace_at(folder.get(), kConfigName, kDefaultConfig);
    } else {
      // Never through a link: a file that cannot be read so is left as it is.
      std::string text = common::read_file_at(folder.get(), kConfigName);
      if (!common::is_valid_utf8(text)) return config_path(root);
      if (auto patched = patch_config(text)) common::write_replace_at(folder.get(), kConfigName, *patched);
    }
  } catch (const std::exception&) {
    // The multiplexer runs with whatever the file holds, or on its defaults without one; a .quarn
    // that is a link is written to never.
  }
  return config_path(root);
}

fs::path config_path(const fs::path& root) { return root / own_folder::kName / kConfigName; }

}  // namespace companion::terminals
