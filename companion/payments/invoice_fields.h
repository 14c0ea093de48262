#pragma once
// The invoice fields of a web-app request, which may come in camel case or snake case.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace companion::payments {

/// The member `name` of `object`; null when `object` is not an object or has no such member.
const nlohmann::json* member(const nlohmann::json& object, const char* name);

/// A non-negative JSON integer; none for anything else (text, 12.0, -1, null).
std::optional<uint64_t> non_negative_integer(const nlohmann::json* value);

/// `invoiceNumber` when it is text, else `invoice_number` when it is text; as sent, untrimmed.
std::optional<std::string> invoice_number_field(const nlohmann::json& object);

/// `amountPence` when it is a non-negative JSON integer, else `amount_pence` by the same rule.
/// Text and numbers with a fraction part (12.0) are not amounts.
std::optional<uint64_t> amount_pence_field(const nlohmann::json& object);

}  // namespace companion::payments
