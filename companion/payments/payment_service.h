#pragma once
// The process-wide payment service: its state folder, the Stripe client and base address, the
// locks, and the three state files (stored key, payment links, paid invoices).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/http_client.h"

namespace companion::payments {

/// Stripe's API origin; the product always talks to it. Tests give the service a loopback base.
inline constexpr std::string_view kStripeApiBase = "https://api.stripe.com";
/// The poller's period, also reported by the status reply.
inline constexpr int kPollIntervalSecs = 180;

inline constexpr std::string_view kKeyFile = "stripe-key.json";
inline constexpr std::string_view kLinksFile = "payment-links.json";
inline constexpr std::string_view kPaidFile = "paid-invoices.json";

/// stripe-key.json. `key` is a secret: never logged, printed or put into an error.
struct StoredStripeKey {
  std::string key;
  std::string mode;  // "live" or "test"
  std::string saved_at;
};

/// One record of payment-links.json.
struct StoredPaymentLink {
  std::string url;
  std::string provider = "stripe";
  std::string id;
  std::string invoice_number;
  uint64_t amount_pence = 0;
  std::string currency;
  std::string created_at;
};

/// One record of paid-invoices.json. `session_id` is a Stripe checkout session id, or "stmt:"
/// and the statement path for a payment found in a bank statement.
struct PaidInvoice {
  std::string invoice_number;
  uint64_t amount = 0;
  std::string currency;
  std::string paid_at;
  std::optional<std::string> payment_link_id;
  std::optional<std::string> session_id;
};

/// Both maps are keyed by invoice number, in ascending byte order.
using PaymentLinks = std::map<std::string, StoredPaymentLink>;
using PaidInvoices = std::map<std::string, PaidInvoice>;

/// The poller's last outcome, read by the status reply.
struct PollMeta {
  std::optional<std::string> last_poll_at;
  std::optional<std::string> last_error;
};

/// A paid invoice as a reply value (camel-case fields; the absent optionals left out).
nlohmann::json to_json(const PaidInvoice& paid);
/// Every paid invoice as a reply array, in invoice-number order.
nlohmann::json to_json(const PaidInvoices& paid);
/// A payment link record as a value, fields as in the file.
nlohmann::json to_json(const StoredPaymentLink& link);

/// The state files as written: two-space indented JSON with the fields in record order, the map
/// keys ascending, no final newline.
std::string pretty_text(const StoredStripeKey& key);
std::string pretty_text(const PaymentLinks& links);
std::string pretty_text(const PaidInvoices& paid);

/// One per process (see global()), shared by the routes, the poller and the key form; tests make
/// their own. Every member may be called from any thread. Operations that fail throw
/// common::Error with a user-facing outermost message.
class PaymentService {
 public:
  explicit PaymentService(std::filesystem::path state_dir, std::string api_base = std::string(kStripeApiBase),
                          common::HttpClientOptions client_options = {});

  const std::filesystem::path& state_dir() const { return state_dir_; }
  /// Without a trailing '/'.
  const std::string& api_base() const { return api_base_; }
  /// 15 s overall, TLS verified, redirects never followed.
  const common::HttpClient& client() const { return client_; }

  std::filesystem::path key_path() const { return state_dir_ / kKeyFile; }
  std::filesystem::path links_path() const { return state_dir_ / kLinksFile; }
  std::filesystem::path paid_path() const { return state_dir_ / kPaidFile; }

  /// Held across every read-modify-write of a state file (and across a whole link creation,
  /// Stripe calls included). Never taken together with the poll status lock by one holder.
  std::mutex& file_lock() const { return file_lock_; }

  PollMeta poll_meta() const;
  /// A successful poll: `last_poll_at` set, `last_error` cleared.
  void record_poll_success(std::string at);
  /// A failed poll: `last_error` set, `last_poll_at` kept.
  void record_poll_failure(std::string message);
  /// Clears `last_error` (disconnect, a saved key).
  void clear_poll_error();

  /// The stored key, or none when stripe-key.json does not exist. Creates the state folder when
  /// the file exists. Refuses a key file that is not a regular file owned by this user and
  /// closed to others: "Stripe key file must be private and owned".
  std::optional<StoredStripeKey> read_key() const;
  /// payment-links.json; an empty map when it does not exist.
  PaymentLinks read_links() const;
  /// paid-invoices.json; an empty map when it does not exist.
  PaidInvoices read_paid() const;

  /// Creates the state folder (0700, with missing parents 0700) when it is missing, and requires
  /// a real folder owned by this user and closed to others.
  void ensure_state_dir() const;
  /// Replaces `target` (a file directly in the state folder) with `text` atomically: a new 0600
  /// temporary file, flushed, renamed over it, the folder flushed. The caller holds file_lock().
  void write_private_json(const std::filesystem::path& target, std::string_view text) const;
  void write_key(const StoredStripeKey& key) const { write_private_json(key_path(), pretty_text(key)); }
  void write_links(const PaymentLinks& links) const { write_private_json(links_path(), pretty_text(links)); }
  void write_paid(const PaidInvoices& paid) const { write_private_json(paid_path(), pretty_text(paid)); }

  /// The status reply: ok, connected, mode, key_hint, poll_interval_secs, last_poll_at,
  /// last_error, paid_count. Fails only when the stored key cannot be read.
  nlohmann::json status() const;

  /// Checks `body.key` (trimmed) by format and with Stripe, then stores it, all under
  /// file_lock(); clears the poll error and returns the status reply.
  nlohmann::json save_key(const nlohmann::json& body);
  /// The key check call: throws "Could not reach Stripe API" (wrapping the transport error) or
  /// the Stripe failure message for a non-2xx status.
  void verify_stripe_key(std::string_view key) const;

  /// Forgets the stored key (under file_lock()), clears the poll error and returns the status
  /// reply. Payment links and paid invoices stay.
  nlohmann::json disconnect();

  /// One poll of Stripe's checkout sessions; records the newly paid invoices. The reply: ok,
  /// newly_paid, paid.
  nlohmann::json poll_once();

  /// Creates or reuses the payment link of an invoice (the link route).
  nlohmann::json create_payment_link(const nlohmann::json& body);

  /// Matches the bank statement `body.path` (a file in the workspace `root`) against the open
  /// invoices of `body.invoices` and of the stored links, and records the matches as paid (the
  /// statement route).
  nlohmann::json match_statement_file(const std::filesystem::path& root, const nlohmann::json& body);

 private:
  std::filesystem::path state_dir_;
  std::string api_base_;
  common::HttpClient client_;
  mutable std::mutex file_lock_;
  mutable std::mutex poll_mutex_;
  PollMeta poll_meta_;
};

/// The process-wide service: the one bound by initialize_profile, or else one made now in
/// QUARN_PAYMENTS_STATE_DIR or the user's state folder joined with "payments". Throws when there
/// is neither (no home folder): payments never fall back to a shared folder.
std::shared_ptr<PaymentService> global();

/// Binds the process-wide service to `<state root>/profiles/<id>/payments`. Throws
/// "Invalid payment profile" or "Payments already initialized".
void initialize_profile(const std::filesystem::path& state_root, std::string_view profile_id);

/// "live" or "test" for a restricted key; otherwise throws the reason, which never holds the key.
std::string validate_stripe_key(std::string_view key);
/// The key's form prefix (when known), "..." and its last four characters.
std::string mask_key(std::string_view key);

/// RFC 3339 UTC text with the offset "+00:00" and 0, 3, 6 or 9 fraction digits, as few as
/// show the value. Years outside 0000-9999 give none.
std::optional<std::string> rfc3339(std::chrono::system_clock::time_point at);
/// Whole seconds since the Unix epoch; none outside the years 0000-9999.
std::optional<std::string> rfc3339_seconds(int64_t unix_seconds);
/// The current time as rfc3339 writes it.
std::string now_iso();

}  // namespace companion::payments
