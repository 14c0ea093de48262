#include "companion/messaging/whatsapp_web.h"

#include <nlohmann/json.hpp>

namespace companion::whatsapp_web {

RouteOutcome handle(std::string_view, std::string_view, const nlohmann::json&) { return std::nullopt; }

}  // namespace companion::whatsapp_web
