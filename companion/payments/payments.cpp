/*
 * Routes requests under /api/payments/ to the process-wide payment service. A path outside that
 * prefix yields an empty outcome. Inside it, a query or fragment is refused, and each known method
 * and route pair runs one service call, with stripe/setup opening the local key form. Any other
 * pair throws.
 */
#include "companion/payments/payments.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "companion/payments/payments_setup.h"

namespace companion::payments {

RouteOutcome handle(const std::filesystem::path& root, std::string_view method, std::string_view path,
                    const nlohmann::json& body) {
  constexpr std::string_view kPrefix = "/api/payments/";
  // Only the part before '?' is compared, so a prefixed path that carries a query is claimed here
  // and then refused on the next line.
  if (!path.substr(0, path.find('?')).starts_with(kPrefix)) return std::nullopt;
  if (path.find_first_of("?#") != std::string_view::npos)
    throw common::Error("Payment query/fragment not allowed");
  const std::shared_ptr<PaymentService> service = global();

  const std::string_view route = path.substr(kPrefix.size());
  if (method == "POST" && route == "link") return service->create_payment_link(body);
  if (method == "POST" && route == "poll") return service->poll_once();
  if (method == "GET" && route == "paid")
    return nlohmann::json{{"ok", true}, {"paid", to_json(service->read_paid())}};
  if (method == "GET" && route == "stripe/status") return service->status();
  if (method == "POST" && route == "stripe/setup") return payments_setup::start(service);
  if (method == "POST" && route == "stripe/disconnect") return service->disconnect();
  if (method == "POST" && route == "statement/match") return service->match_statement_file(root, body);
  throw common::Error(fmt::format("Payments operation not allowed: {} {}", method, path));
}

}  // namespace companion::payments
