#include "companion/payments/payments.h"

#include <nlohmann/json.hpp>

namespace companion::payments {

void spawn() {
  // The poller has nothing to poll until payment links exist.
}

RouteOutcome handle(const std::filesystem::path&, std::string_view, std::string_view, const nlohmann::json&) {
  return std::nullopt;
}

}  // namespace companion::payments
