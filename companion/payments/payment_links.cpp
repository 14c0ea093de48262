// Payment link creation: one Stripe payment link per invoice, created once and then reused.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "companion/payments/invoice_fields.h"
#include "companion/payments/payment_service.h"
#include "companion/payments/stripe.h"

namespace companion::payments {
namespace {

using common::Error;
using nlohmann::json;

// Amounts are in pence, so the cap is 999999.99 in the currency, and a request must hold 1 up to
// this value.
constexpr uint64_t kMaxAmountPence = 99'999'999;
constexpr size_t kMaxInvoiceNumberBytes = 100;
constexpr size_t kMaxDescriptionBytes = 500;

// The ASCII ranges are spelled out rather than using isalnum, so the locale cannot widen the
// allowed set.
bool invoice_number_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
}

/// The body's member `name` when it is text that is not blank, trimmed.
std::optional<std::string> trimmed_text(const json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string_view text = common::trim_white_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The reply's provider is always stripe, whatever the stored record holds.
json link_reply(const StoredPaymentLink& link) {
  return json{{"ok", true}, {"url", link.url}, {"id", link.id}, {"provider", "stripe"}};
}

}  // namespace

json PaymentService::create_payment_link(const json& body) {
  // Held across both Stripe calls, so a second request for the same invoice waits and then finds
  // the link this one stored.
  std::lock_guard lock(file_lock_);
  // The key is checked first, so an account that is not connected gets that message before any
  // field error.
  const std::optional<StoredStripeKey> key = read_key();
  if (!key) throw Error("Connect your Stripe account first in Connections.");

  const std::optional<std::string> number_field = invoice_number_field(body);
  // Trimmed, so ' INV-7 ' is checked, stored and looked up as 'INV-7'; a missing or non-text field
  // becomes empty and fails the next check.
  const std::string invoice_number(number_field ? common::trim_white_space(*number_field) : "");
  if (invoice_number.empty()) throw Error("invoiceNumber is required");
  const std::optional<uint64_t> amount = amount_pence_field(body);
  if (!amount) throw Error("amountPence is required");
  // Checked before the invoice number's characters, so a bad amount is reported even when the
  // number is also invalid.
  if (*amount == 0 || *amount > kMaxAmountPence) throw Error("amountPence must be 1\u201399999999");
  if (invoice_number.size() > kMaxInvoiceNumberBytes ||
      !std::all_of(invoice_number.begin(), invoice_number.end(), invoice_number_char))
    throw Error("Invalid invoice number");
  // A missing or blank currency defaults to gbp, and ' GBP ' is trimmed and lowercased to gbp; any
  // other code is refused.
  const std::string currency = common::ascii_lower(trimmed_text(body, "currency").value_or("gbp"));
  if (currency != "gbp") throw Error("Invalid currency code");

  // A stored link for the same invoice is returned without calling Stripe, but only when the
  // amount and currency still match.
  if (auto stored = read_links(); stored.contains(invoice_number)) {
    const StoredPaymentLink& link = stored.at(invoice_number);
    if (link.amount_pence != *amount || link.currency != currency)
      throw Error("Invoice link amount/currency cannot be changed");
    return link_reply(link);
  }

  // Example: number INV-7 with description 'May work' gives 'Invoice INV-7 — May work'; the limit
  // counts bytes, and the dash alone takes three.
  std::string description = "Invoice " + invoice_number;
  if (auto extra = trimmed_text(body, "description")) description += " \u2014 " + *extra;
  if (description.size() > kMaxDescriptionBytes) throw Error("Invoice description too long");

  // The price is created first because the link is made from its id; if either call throws,
  // nothing is stored.
  const std::string price_id = stripe::create_price(*this, key->key, currency, *amount, description);
  const stripe::CreatedLink created = stripe::create_payment_link(*this, key->key, price_id, invoice_number,
                                                                  trimmed_text(body, "customerName"));
  StoredPaymentLink link{created.url, "stripe", created.id, invoice_number, *amount, currency, now_iso()};

  // The whole map is read again, the new entry is added under the invoice number, and the map is
  // written back.
  PaymentLinks links = read_links();
  links[invoice_number] = link;
  write_links(links);
  return link_reply(link);
}

}  // namespace companion::payments
