#include "companion/payments/payments_setup.h"

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "companion/payments/payment_service.h"

namespace companion::payments_setup {

nlohmann::json start(std::shared_ptr<payments::PaymentService>) {
  throw common::Error("Stripe setup is not available yet");
}

}  // namespace companion::payments_setup
