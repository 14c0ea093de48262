/*
 * Locates the companion's helper-tool folder, builds a PATH string that includes it, and serves
 * the tools installer's status file to the web app. tools_path builds on tools_dir, while status
 * and handle read a separate state folder. Every call reads the environment afresh, so nothing is
 * cached between requests.
 */
#include "companion/core/tools.h"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/text.h"
#include "companion/core/platform.h"

namespace companion::tools {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<fs::path> tools_dir() {
  // XDG_DATA_HOME is used as it stands, relative or not, whereas status below ignores a relative
  // XDG_STATE_HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) return fs::path(xdg) / "quarn-companion" / "tools";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".local/share/quarn-companion/tools";
  return std::nullopt;
}

std::string tools_path() {
  const char* path_env = std::getenv("PATH");
  const std::optional<fs::path> tools = tools_dir();

  std::vector<fs::path> entries;
  if (path_env != nullptr)
    for (std::string_view entry : common::split(path_env, ':')) entries.emplace_back(std::string(entry));
  if (tools) {
    for (const fs::path& extra : {*tools, *tools / "node"}) {
      bool present = false;
      // platform::same_path lets an entry written differently, such as with a trailing slash,
      // count as already present.
      for (const auto& e : entries) present = present || platform::same_path(e, extra);
      if (!present) entries.push_back(extra);
    }
  }

  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A folder whose name holds the separator cannot be carried by the list.
    if (entries[i].native().find(':') != std::string::npos) return path_env ? path_env : "";
    if (i > 0) joined += ':';
    joined += entries[i].native();
  }
  return joined;
}

json status() {
  fs::path home;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && fs::path(state).is_absolute()) {
    home = state;
  } else if (const char* h = std::getenv("HOME")) {
    home = fs::path(h) / ".local/state";
  } else {
    return json::object();
  }
  try {
    std::string text = common::read_file(home / "quarn-companion" / "tools-status.json");
    // The file is read whole before this check, so the 65536-byte cap limits what is parsed and
    // returned.
    if (text.size() > 65536) return json::object();
    json value = common::parse_json(text);
    return value.is_object() ? value : json::object();
  } catch (const common::Error&) {
    // Missing or unreadable: the web app shows no tool as installed.
    return json::object();
  }
}

RouteOutcome handle(std::string_view method, std::string_view path) {
  // The path must match exactly, so a query string makes the request not mine.
  if (method == "GET" && path == "/api/tools/status") return status();
  return std::nullopt;
}

}  // namespace companion::tools
