/*
 * Polls Stripe's checkout sessions and turns paid ones that match a stored payment link into
 * paid-invoice records. run_poller calls a callback at fixed ticks measured from one start time,
 * using a clock that tests can replace. spawn runs poll_once on the global service each tick in a
 * detached thread and ignores its errors. poll_once fetches up to 50 sessions without holding the
 * file lock. Under the lock it re-reads the key, paid records and links, filters each session
 * through paid_record, and writes the paid records only if one was added.
 */
#include "companion/payments/poller.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "companion/payments/invoice_fields.h"
#include "companion/payments/payments.h"
#include "companion/payments/stripe.h"

namespace companion::payments {

using common::Error;
using nlohmann::json;

namespace {

/// Stripe's checkout session ids begin with this.
constexpr std::string_view kSessionPrefix = "cs_";

// The pointer points into the JSON value, so it is valid only while that value lives. Missing or
// non-string values give null.
const std::string* string_at(const json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

/// `created` as the payment time; the current time when it is missing or cannot be shown.
std::string paid_at(const json* created) {
  std::optional<std::string> at;
  // Signed integers are used directly, and unsigned ones only up to INT64_MAX. Floats, strings, a
  // time rfc3339_seconds cannot give, or a missing value all fall back to now.
  if (created && created->is_number_integer() && !created->is_number_unsigned()) {
    at = rfc3339_seconds(created->get<int64_t>());
  } else if (created && created->is_number_unsigned() && created->get<uint64_t>() <= INT64_MAX) {
    at = rfc3339_seconds(static_cast<int64_t>(created->get<uint64_t>()));
  }
  return at ? *at : now_iso();
}

// Its sleep always returns true, so a poller driven by it never stops.
class SteadyClock : public PollClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_until(time_point deadline) override {
    std::this_thread::sleep_until(deadline);
    return true;
  }
};

}  // namespace

// Each deadline is start plus tick times period, not the last poll's end plus the period, so polls
// do not drift. With a 180-second period, tick 3 falls at start + 540 s. If a poll overruns, the
// deadlines already passed return at once and polls run back to back until caught up. The loop
// ends only when sleep_until returns false.
void run_poller(PollClock& clock, std::chrono::steady_clock::duration period,
                const std::function<void()>& poll) {
  const PollClock::time_point start = clock.now();
  for (int64_t tick = 1;; ++tick) {
    if (!clock.sleep_until(start + tick * period)) return;
    poll();
  }
}

std::optional<PaidInvoice> paid_record(const json& session, const PaymentLinks& links,
                                       const PaidInvoices& paid) {
  const std::string* status = string_at(member(session, "payment_status"));
  if (status == nullptr || *status != "paid") return std::nullopt;
  const json* metadata = member(session, "metadata");
  const std::string* raw_number = metadata ? string_at(member(*metadata, "invoice_number")) : nullptr;
  if (raw_number == nullptr) return std::nullopt;
  // The number is trimmed, so metadata " INV-7 " still matches the link stored as "INV-7".
  const std::string number(common::trim_white_space(*raw_number));
  if (number.empty()) return std::nullopt;
  auto link = links.find(number);
  if (link == links.end()) return std::nullopt;
  const StoredPaymentLink& stored = link->second;

  // Recorded from Stripe already. A record from a bank statement gives way to Stripe's.
  if (auto existing = paid.find(number); existing != paid.end()) {
    const PaidInvoice& record = existing->second;
    // The session is skipped only when the record came from this same link with the same amount
    // and currency and a cs_ session. A statement record such as "stmt:..." is replaced.
    if (record.payment_link_id == stored.id && record.amount == stored.amount_pence &&
        record.currency == stored.currency && record.session_id &&
        record.session_id->starts_with(kSessionPrefix))
      return std::nullopt;
  }
  const std::string* id = string_at(member(session, "id"));
  if (id == nullptr || id->size() < 3 || id->size() > 255 || !id->starts_with(kSessionPrefix))
    return std::nullopt;
  const std::string* payment_link = string_at(member(session, "payment_link"));
  if (payment_link == nullptr || *payment_link != stored.id) return std::nullopt;
  // The amount and currency must equal the stored link's exactly, so a session for a changed price
  // is ignored.
  const std::optional<uint64_t> amount = non_negative_integer(member(session, "amount_total"));
  if (!amount || *amount != stored.amount_pence) return std::nullopt;
  const std::string* currency = string_at(member(session, "currency"));
  if (currency == nullptr || *currency != stored.currency) return std::nullopt;
  // A session already recorded under any invoice is not used again, so one payment cannot mark two
  // invoices.
  for (const auto& [other, record] : paid) {
    if (record.session_id == *id) return std::nullopt;
  }
  return PaidInvoice{number,
                     stored.amount_pence,
                     common::ascii_lower(*currency),
                     paid_at(member(session, "created")),
                     *payment_link,
                     *id};
}

json PaymentService::poll_once() {
  const std::optional<StoredStripeKey> key = read_key();
  // Without a key there is no network call and no poll status is recorded. A paid file that cannot
  // be read gives an empty list.
  if (!key) {
    PaidInvoices paid;
    try {
      paid = read_paid();
    } catch (const Error&) {
    }
    return json{{"ok", true}, {"newly_paid", json::array()}, {"paid", to_json(paid)}};
  }

  common::HttpResponse response;
  try {
    // The request is made outside the lock. Send errors and non-2xx replies are recorded as poll
    // failures before being thrown.
    response = stripe::send(*this, "GET", key->key, "/v1/checkout/sessions?limit=50");
  } catch (const Error& e) {
    record_poll_failure(e.message());
    throw;
  }
  if (response.status < 200 || response.status > 299) {
    const std::string message = extract_stripe_error(response.status);
    record_poll_failure(message);
    throw Error(message);
  }
  const json reply = stripe::reply_json(response, key->key);
  const json* data = member(reply, "data");
  // A missing or non-array data field counts as no sessions.
  const json sessions = data && data->is_array() ? *data : json::array();

  json newly_paid = json::array();
  json all;
  {
    std::lock_guard lock(file_lock());
    const std::optional<StoredStripeKey> current = read_key();
    // The key is read again because it may have been disconnected or replaced during the request.
    // This throw is not recorded as a poll failure.
    if (!current || current->key != key->key) throw Error("Stripe connection changed during polling");
    PaidInvoices paid = read_paid();
    const PaymentLinks links = read_links();
    bool added = false;
    for (const json& session : sessions) {
      // Because paid is updated inside the loop, a session repeated in one reply is added only
      // once.
      std::optional<PaidInvoice> record = paid_record(session, links, paid);
      if (!record) continue;
      newly_paid.push_back(to_json(*record));
      paid[record->invoice_number] = std::move(*record);
      added = true;
    }
    if (added) write_paid(paid);
    all = to_json(paid);
  }
  // Success is recorded after the lock is released.
  record_poll_success(now_iso());
  return json{{"ok", true}, {"newly_paid", std::move(newly_paid)}, {"paid", std::move(all)}};
}

void spawn() {
  std::shared_ptr<PaymentService> service = global();
  // The thread holds its own shared_ptr, which keeps the service alive while it runs. The first
  // poll comes one full interval after start.
  std::thread([service] {
    SteadyClock clock;
    run_poller(clock, std::chrono::seconds(kPollIntervalSecs), [&] {
      try {
        service->poll_once();
      } catch (const std::exception&) {
        // Tried again at the next tick; the status route shows the last failure.
      }
    });
  }).detach();
}

}  // namespace companion::payments
