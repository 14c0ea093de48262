#include "companion/terminals/vornd_config.h"

#include <string>
#include <system_error>

#include "common/durable_file.h"
#include "common/text.h"
#include "common/utf8.h"

namespace companion::terminals {

namespace fs = std::filesystem;

namespace {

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

fs::path prepare_config(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)) || ec) {
    try {
      fs::create_directories(path.parent_path());
      common::write_replace(path, kDefaultConfig);
    } catch (const std::exception&) {
      // Without a configuration file the multiplexer runs on its defaults.
    }
    return path;
  }
  try {
    std::string text = common::read_file(path);
    if (!common::is_valid_utf8(text)) return path;
    if (auto patched = patch_config(text)) common::write_replace(path, *patched);
  } catch (...) {
    // The multiplexer runs with whatever the file holds.
  }
  return path;
}

}  // namespace companion::terminals
