#include "common/json.h"

#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"

namespace common {

using nlohmann::json;

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string json_quote(std::string_view text) { return json_text(json(std::string(text))); }

json parse_json(std::string_view text, bool refuse_duplicates) {
  try {
    if (!refuse_duplicates) return json::parse(text);
    // One set of seen keys per open object; the parser reports keys before their values.
    std::vector<std::set<std::string>> open;
    std::string duplicate;
    auto check = [&](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start:
          open.emplace_back();
          break;
        case json::parse_event_t::object_end:
          open.pop_back();
          break;
        case json::parse_event_t::key:
          if (!open.back().insert(parsed.get<std::string>()).second && duplicate.empty())
            duplicate = parsed.get<std::string>();
          break;
        default:
          break;
      }
      return true;
    };
    json value = json::parse(text, check);
    if (!duplicate.empty()) throw Error(fmt::format("duplicate key \"{}\" in JSON object", duplicate));
    return value;
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace common
