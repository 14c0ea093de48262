/*
 * Reads the invoice number and the amount in pence from a JSON request body. Each is looked for
 * under its camel-case name first and then under its snake-case name. A camel-case member that is
 * present but has the wrong type falls through to the snake-case one.
 */
#include "companion/payments/invoice_fields.h"

#include <nlohmann/json.hpp>

namespace companion::payments {
namespace {

using nlohmann::json;

std::optional<std::string> text(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<uint64_t> non_negative_integer(const json* value) {
  if (value == nullptr) return std::nullopt;
  // A non-negative literal is stored unsigned, and a signed value is kept only when it is at least
  // zero, so -1 and 12.0 give none.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0)
    return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> invoice_number_field(const json& object) {
  if (auto number = text(member(object, "invoiceNumber"))) return number;
  return text(member(object, "invoice_number"));
}

std::optional<uint64_t> amount_pence_field(const json& object) {
  if (auto amount = non_negative_integer(member(object, "amountPence"))) return amount;
  return non_negative_integer(member(object, "amount_pence"));
}

}  // namespace companion::payments
