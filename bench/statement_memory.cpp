// One statement match whose review list is as large as the route's limits allow: CREDITS credits
// of one amount, each with a 900-byte reference, against INVOICES open invoices of that amount
// (every credit is owed by every invoice), through PaymentService::match_statement_file and the
// reply's text as the relay writes it. Prints the outcome and the time taken; the peak memory is
// read from outside (bench/statement_memory.sh runs it under /usr/bin/time -v, beside the same
// program built from another revision).
//
// Usage: statement_memory CREDITS [INVOICES, default 500]

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/testing/temp_dir.h"
#include "companion/payments/payment_service.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: statement_memory CREDITS [INVOICES]\n");
    return 2;
  }
  const size_t credits = std::stoul(argv[1]);
  const size_t invoices = argc > 2 ? std::stoul(argv[2]) : 500;

  common::test::TempDir dir;
  std::string text = "Date,Reference,Amount\n";
  for (size_t i = 0; i < credits; ++i)
    text += "2024-03-01,Payment " + std::to_string(i) + " " + std::string(890, 'r') + ",50.00\n";
  common::test::write_text(dir / "ws/statement.csv", text);
  nlohmann::json body{{"path", "statement.csv"}, {"invoices", nlohmann::json::array()}};
  for (size_t i = 0; i < invoices; ++i)
    body["invoices"].push_back({{"invoiceNumber", "INV-" + std::to_string(i)}, {"amountPence", 5000}});
  companion::payments::PaymentService service(dir / "state", "http://127.0.0.1:9");

  const auto start = std::chrono::steady_clock::now();
  std::string outcome;
  try {
    const nlohmann::json reply = service.match_statement_file(std::filesystem::canonical(dir / "ws"), body);
    outcome = "answered, reply " + std::to_string(common::json_text(reply).size()) + " bytes";
  } catch (const common::Error& e) {
    outcome = "refused: " + e.message();
  } catch (const std::bad_alloc&) {
    outcome = "std::bad_alloc";
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu credits (%.2f MB) x %zu invoices: %.2f s, %s\n", credits,
              static_cast<double>(text.size()) / 1e6, invoices, seconds, outcome.c_str());
  return 0;
}
