#pragma once
// The Stripe REST calls of the payment service, over its client and API base. Every call carries
// the key as a bearer token; the key never appears in an error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/http_client.h"

namespace companion::payments {

class PaymentService;

/// "Stripe request failed ({status}). Check your restricted key and permissions locally."
std::string extract_stripe_error(int status);

namespace stripe {

/// The most of a reply's body that is read: far above any reply of the calls made here.
inline constexpr size_t kMaxReplyBytes = size_t{1} << 20;

/// One request to the API base followed by `path_and_query`, with `form` (already encoded) as an
/// application/x-www-form-urlencoded body when given. Reads at most kMaxReplyBytes of the body.
/// Throws the transport error (also one that cut a 2xx body short); any status comes back.
common::HttpResponse send(const PaymentService& service, std::string_view method, std::string_view key,
                          std::string_view path_and_query, std::optional<std::string> form = std::nullopt);

/// Throws extract_stripe_error unless the status is 2xx.
void require_success(const common::HttpResponse& response);

/// A 2xx reply's body as JSON; throws "Stripe reply exceeds the size limit (1 MiB)." for a body cut
/// at kMaxReplyBytes, else the JSON reader's error.
nlohmann::json reply_json(const common::HttpResponse& response, std::string_view key);

/// POST /v1/prices: the new price's id.
std::string create_price(const PaymentService& service, std::string_view key, std::string_view currency,
                         uint64_t amount_pence, std::string_view description);

struct CreatedLink {
  std::string url;
  std::string id;
};

/// POST /v1/payment_links for one unit of the price, with the invoice number (and the customer
/// name when given) as metadata.
CreatedLink create_payment_link(const PaymentService& service, std::string_view key,
                                std::string_view price_id, std::string_view invoice_number,
                                const std::optional<std::string>& customer_name);

}  // namespace stripe
}  // namespace companion::payments
