#pragma once
// The WhatsApp Web bridge over the browser's DevTools protocol.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/relay/route.h"

namespace companion::whatsapp_web {

/// The /api/whatsapp routes.
RouteOutcome handle(std::string_view method, std::string_view path, const nlohmann::json& body);

}  // namespace companion::whatsapp_web
