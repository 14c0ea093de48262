#include "common/url.h"

#include "common/error.h"

namespace common {

Url Url::parse(std::string_view, const Url*) { throw Error("URL parsing is not built yet"); }
std::string Url::text() const { return {}; }
std::string Url::origin() const { return "null"; }
bool Url::special() const { return false; }
bool same_origin(const Url&, const Url&) { return false; }
std::string form_encode(const std::vector<std::pair<std::string, std::string>>&) { return {}; }
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view) { return {}; }

}  // namespace common
