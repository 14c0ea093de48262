#pragma once
// The payment poller: a fixed-rate loop that runs the service's poll step, and the test that
// decides whether one Stripe checkout session pays one of our invoices.

#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "companion/payments/payment_service.h"

namespace companion::payments {

/// The poller's time source; tests give it an injected clock.
class PollClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~PollClock() = default;
  virtual time_point now() = 0;
  /// Waits until `deadline` (at once when it has passed). False ends the poller.
  virtual bool sleep_until(time_point deadline) = 0;
};

/// Runs `poll` at start + k * period for k = 1, 2, ... (start being the clock's time on entry),
/// so the first poll comes one period after start. Fixed rate: when a poll overruns, the ticks
/// that fell due meanwhile run back to back. Returns once the clock says stop; `poll` must not
/// throw.
void run_poller(PollClock& clock, std::chrono::steady_clock::duration period,
                const std::function<void()>& poll);

/// The record a checkout session (one element of Stripe's "data") adds to `paid`, or none when
/// it is not a payment of a link in `links` or is already recorded.
std::optional<PaidInvoice> paid_record(const nlohmann::json& session, const PaymentLinks& links,
                                       const PaidInvoices& paid);

}  // namespace companion::payments
