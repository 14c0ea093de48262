#include "companion/core/tools.h"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"

namespace companion::tools {

namespace fs = std::filesystem;
using nlohmann::json;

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
    if (text.size() > 65536) return json::object();
    json value = common::parse_json(text);
    return value.is_object() ? value : json::object();
  } catch (const common::Error&) {
    // Missing or unreadable: the web app shows no tool as installed.
    return json::object();
  }
}

RouteOutcome handle(std::string_view method, std::string_view path) {
  if (method == "GET" && path == "/api/tools/status") return status();
  return std::nullopt;
}

}  // namespace companion::tools
