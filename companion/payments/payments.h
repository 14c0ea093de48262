#pragma once
// Payments: the process-wide payment service, its poller and its routes.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion/relay/route.h"

namespace companion::payments {

/// Binds the process-wide payment service to `<state root>/profiles/<id>/payments`. Throws
/// "Invalid payment profile" or "Payments already initialized".
void initialize_profile(const std::filesystem::path& state_root, std::string_view profile_id);

/// Starts the payment poller in the background; returns at once.
void spawn();

/// The /api/payments/ routes.
RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const nlohmann::json& body);

/// Forgets the binding (tests only).
void reset_for_tests();

}  // namespace companion::payments
