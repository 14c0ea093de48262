#include "standins/vornd/config.h"

#include <toml++/toml.h>

namespace vornd {

Settings read_settings(const std::filesystem::path& path) {
  Settings settings;
  try {
    toml::table table = toml::parse_file(path.string());
    settings.mouse_capture = table["ui"]["mouse_capture"].value_or(false);
  } catch (const toml::parse_error&) {
    // Missing or malformed: keep the defaults.
  }
  return settings;
}

}  // namespace vornd
