#include "companion/payments/stripe.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/url.h"
#include "companion/payments/payment_service.h"

namespace companion::payments {

using common::Error;
using nlohmann::json;

namespace {

/// A message with every copy of the key replaced: a reply or transport text may quote what we
/// sent, and such text can reach the web app.
std::string scrub(std::string message, std::string_view key) {
  if (key.empty()) return message;
  for (size_t at = message.find(key); at != std::string::npos; at = message.find(key, at))
    message.replace(at, key.size(), "[key]");
  return message;
}

Error scrubbed(const Error& e, std::string_view key) {
  // Only the messages are kept; the causes are rebuilt from the innermost out.
  const auto& chain = e.chain();
  Error out(scrub(chain.back(), key));
  for (size_t i = chain.size() - 1; i-- > 0;) out = Error(scrub(chain[i], key), out);
  return out;
}

std::string text_or(const json& reply, const char* name, const char* missing) {
  auto it = reply.is_object() ? reply.find(name) : reply.end();
  if (!reply.is_object() || it == reply.end() || !it->is_string()) throw Error(missing);
  return it->get<std::string>();
}

}  // namespace

std::string extract_stripe_error(int status) {
  return fmt::format("Stripe request failed ({}). Check your restricted key and permissions locally.",
                     status);
}

namespace stripe {

common::HttpResponse send(const PaymentService& service, std::string_view method, std::string_view key,
                          std::string_view path_and_query, std::optional<std::string> form) {
  common::HttpRequest request;
  request.method = std::string(method);
  request.url = service.api_base() + std::string(path_and_query);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(key));
  if (form) {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = std::move(form);
  }
  try {
    common::HttpResponse response = service.client().send(request, kMaxReplyBytes);
    const bool success = response.status >= 200 && response.status <= 299;
    // A success whose body broke off is no reply; the body of a failure is not read anyway.
    if (success && response.body_error) throw Error(*response.body_error);
    return response;
  } catch (const Error& e) {
    throw scrubbed(e, key);
  }
}

void require_success(const common::HttpResponse& response) {
  if (response.status < 200 || response.status > 299) throw Error(extract_stripe_error(response.status));
}

json reply_json(const common::HttpResponse& response, std::string_view key) {
  if (response.body_truncated) throw Error("Stripe reply exceeds the size limit (1 MiB).");
  try {
    return common::parse_json(response.body);
  } catch (const Error& e) {
    // The reader's text (position and bytes read) stays below, for the log.
    throw Error("The payments service sent a reply that is not JSON", scrubbed(e, key));
  }
}

std::string create_price(const PaymentService& service, std::string_view key, std::string_view currency,
                         uint64_t amount_pence, std::string_view description) {
  common::HttpResponse response;
  try {
    response = send(service, "POST", key, "/v1/prices",
                    common::form_encode({{"currency", std::string(currency)},
                                         {"unit_amount", std::to_string(amount_pence)},
                                         {"product_data[name]", std::string(description)}}));
  } catch (const Error& e) {
    throw Error("Failed to create Stripe price", e);
  }
  require_success(response);
  return text_or(reply_json(response, key), "id", "Stripe price response missing id");
}

CreatedLink create_payment_link(const PaymentService& service, std::string_view key,
                                std::string_view price_id, std::string_view invoice_number,
                                const std::optional<std::string>& customer_name) {
  std::vector<std::pair<std::string, std::string>> fields{
      {"line_items[0][price]", std::string(price_id)},
      {"line_items[0][quantity]", "1"},
      {"metadata[invoice_number]", std::string(invoice_number)}};
  if (customer_name) fields.emplace_back("metadata[customer_name]", *customer_name);
  common::HttpResponse response;
  try {
    response = send(service, "POST", key, "/v1/payment_links", common::form_encode(fields));
  } catch (const Error& e) {
    throw Error("Failed to create Stripe Payment Link", e);
  }
  require_success(response);
  const json reply = reply_json(response, key);
  CreatedLink link;
  link.url = text_or(reply, "url", "Stripe payment link response missing url");
  link.id = text_or(reply, "id", "Stripe payment link response missing id");
  return link;
}

}  // namespace stripe

void PaymentService::verify_stripe_key(std::string_view key) const {
  common::HttpResponse response;
  try {
    response = stripe::send(*this, "GET", key, "/v1/payment_links?limit=1");
  } catch (const Error& e) {
    throw Error("Could not reach Stripe API", e);
  }
  stripe::require_success(response);
}

}  // namespace companion::payments
