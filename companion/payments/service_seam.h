#pragma once
// Test seam of the process-wide payment service: only tests include this.

#include <memory>

namespace companion::payments {
class PaymentService;
}

namespace companion::test {

/// Forgets the process-wide payment service; the next use makes or binds a new one.
void reset_payment_service();
/// Makes `service` the process-wide payment service (a test's own state folder and fake Stripe).
void install_payment_service(std::shared_ptr<payments::PaymentService> service);

}  // namespace companion::test
