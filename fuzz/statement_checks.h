#pragma once
// What must hold of every statement a parser accepts, checked by the fuzz targets: a broken
// promise aborts the run, which libFuzzer reports like a crash.

#include <vector>

#include "companion/payments/bank_statement.h"
#include "fuzz/require.h"

namespace fuzz {

/// Every credit is positive, dated year-month-day and has a clean reference; matching the credits
/// against invoices made from them uses each invoice and each credit at most once, and the size
/// counted for its review list is that of the list's text.
void check_credits(const std::vector<companion::payments::BankTransaction>& credits);

}  // namespace fuzz
