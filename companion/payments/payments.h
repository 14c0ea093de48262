#pragma once
// Payments: the process-wide payment service, its poller and its routes.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/core/route.h"
#include "companion/payments/payment_service.h"

namespace companion::payments {

/// Starts the payment poller of the process-wide service (global()) on a thread of its own that
/// runs until the process ends; returns at once. Throws global()'s error.
void spawn();

/// The /api/payments/ routes.
RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const nlohmann::json& body);

}  // namespace companion::payments
