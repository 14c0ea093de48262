#pragma once
// The one-shot local web form through which the user enters the Stripe key.

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace companion::payments {
class PaymentService;
}

namespace companion::payments_setup {

/// Starts a new key form for `service` on a loopback port of its own, behind a secret address,
/// and opens it in the user's browser. The form stops once a key is saved or after 300 s. The
/// address is never returned or logged. Returns the setup reply (ok, message); throws
/// common::Error when the listener or the browser cannot be started.
nlohmann::json start(std::shared_ptr<payments::PaymentService> service);

}  // namespace companion::payments_setup
