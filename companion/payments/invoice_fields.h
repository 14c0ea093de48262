#pragma once
// The invoice fields of a web-app request, which may come in camel case or snake case.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace companion::payments {

/// `invoiceNumber` when it is text, else `invoice_number` when it is text; as sent, untrimmed.
std::optional<std::string> invoice_number_field(const nlohmann::json& object);

/// `amountPence` when it is a non-negative JSON integer, else `amount_pence` by the same rule.
/// Text and numbers with a fraction part (12.0) are not amounts.
std::optional<uint64_t> amount_pence_field(const nlohmann::json& object);

}  // namespace companion::payments
