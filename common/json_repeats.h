#pragma once
// Reading JSON whose repeated members matter to some of its readers, as a relay frame's do.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace common {

/// Parses as parse_json (common/json.h) does without the duplicate rule: the last value of a
/// repeated member is kept. Appends to `repeated` the JSON pointer of each member that an object
/// names again, in text order: {"a":[{"k":1,"k":2}]} notes "/a/0/k". A request read this way still
/// lets the readers whose records refuse a repeated member do so. Throws common::Error.
nlohmann::json parse_json_noting_repeats(std::string_view text, std::vector<std::string>& repeated);

}  // namespace common
