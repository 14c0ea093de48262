#include <nlohmann/json.hpp>

#include "common/error.h"
#include "companion/payments/payment_service.h"

namespace companion::payments {

nlohmann::json PaymentService::poll_once() { throw common::Error("Payment polling is not available yet"); }

}  // namespace companion::payments
