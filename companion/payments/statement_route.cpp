// The statement route: a bank statement in the workspace matched against open invoices, and the
// matches recorded as paid.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "companion/core/route.h"
#include "companion/payments/bank_statement.h"
#include "companion/payments/payment_service.h"
#include "companion/payments/statement_match.h"
#include "companion/workspace/files.h"

namespace companion::payments {
namespace {

namespace fs = std::filesystem;
using common::Error;
using nlohmann::json;

constexpr size_t kMaxInvoiceCandidates = 500;
constexpr const char* kCannotOpen = "Could not open statement";

/// The statement's text, read through folders opened from the workspace root down, never
/// following a link (a folder swapped for one after the guard looked cannot redirect the read).
/// Only a regular file is read: a link, a folder, a fifo or a device is refused before any read
/// could block on it.
std::string read_statement(const fs::path& root, const fs::path& path) {
  const files::Anchored at = files::anchor(root, path, kCannotOpen);
  struct stat st {};
  common::UniqueFd fd = files::open_regular(at, st);
  // A name gone since the guard looked is the plain refusal; a lack of descriptors or rights is
  // told as it is.
  if (!fd && errno != 0) throw files::lookup_failure(kCannotOpen, errno);
  if (!fd || static_cast<uint64_t>(st.st_size) > kMaxStatementBytes)
    throw Error("Statement file too large or not regular");

  // The file may have grown since fstat.
  std::optional<std::string> read = common::read_all(fd.get(), kMaxStatementBytes);
  if (!read && errno == EFBIG) throw Error("Statement file too large");
  if (!read) throw Error::system(errno, path);
  std::string text = std::move(*read);
  if (!common::is_valid_utf8(text)) throw Error("Statement is not valid UTF-8 text");
  return text;
}

/// The extension in ASCII lower case; "" when there is none or it is not UTF-8.
std::string extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty() || !common::is_valid_utf8(ext)) return {};
  return common::ascii_lower(std::string_view(ext).substr(1));
}

}  // namespace

json PaymentService::match_statement_file(const fs::path& root, const json& body) {
  const json* path_field = body.is_object() && body.contains("path") ? &body["path"] : nullptr;
  const std::string rel(path_field != nullptr && path_field->is_string()
                            ? common::trim_white_space(path_field->get_ref<const std::string&>())
                            : "");
  if (rel.empty()) throw Error("Statement file path is required");
  const fs::path file = files::resolve(root, rel, false);
  const std::string text = read_statement(root, file);

  if (body.contains("invoices") && body["invoices"].is_array() &&
      body["invoices"].size() > kMaxInvoiceCandidates)
    throw Error("Too many invoice candidates");

  const std::string ext = extension(file);
  std::string format;
  std::vector<BankTransaction> transactions;
  const std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  if (ext == "ofx" || ext == "qfx" || text.find("<OFX>") != std::string::npos ||
      text.find("OFXHEADER:") != std::string::npos) {
    format = "ofx";
    transactions = parse_bank_ofx(text);
  } else if (ext == "csv" || first_line.find(',') != std::string_view::npos) {
    // A carriage return at the end of the first line holds no comma, so it needs no trimming.
    format = "csv";
    transactions = parse_bank_csv(text);
  } else {
    throw Error("Unsupported bank statement format. Drop a .csv, .ofx, or .qfx file.");
  }

  std::vector<InvoiceCandidate> candidates = parse_invoice_candidates(body);
  try {
    for (const auto& [number, link] : read_links()) {
      const bool known =
          std::any_of(candidates.begin(), candidates.end(), [&link = link](const InvoiceCandidate& c) {
            return common::equal_ignoring_ascii_case(c.invoice_number, link.invoice_number);
          });
      if (!known) candidates.push_back({link.invoice_number, link.amount_pence});
    }
  } catch (const Error&) {
    // Without the link map the request's own invoices are still matched.
  }

  std::lock_guard lock(file_lock_);
  PaidInvoices paid = read_paid();
  std::erase_if(candidates, [&](const InvoiceCandidate& c) { return paid.contains(c.invoice_number); });
  const MatchOutcome outcome = match_transactions(transactions, candidates, now_iso());

  json newly_paid = json::array();
  for (const MatchedPayment& match : outcome.matched) {
    const std::string number(match.invoice_number);
    if (paid.contains(number)) continue;
    PaidInvoice record{number, match.amount_pence, "gbp", match.paid_at, std::nullopt, "stmt:" + rel};
    newly_paid.push_back(to_json(record));
    paid.emplace(number, std::move(record));
  }

  json reply{{"ok", true},
             {"format", format},
             {"path", rel},
             {"transactions_count", transactions.size()},
             {"matched", outcome.matched},
             {"newly_paid", std::move(newly_paid)},
             {"paid", to_json(paid)}};
  // Every credit that N invoices are owed gives N review entries, each with the credit's
  // reference: a statement of 2 MB can ask for hundreds of megabytes. The reply is sized before
  // the list is built, and one that no frame could carry is refused before anything is recorded.
  const size_t reply_size = common::json_text_size(reply) + std::string_view(R"(,"review":)").size() +
                            outcome.review.json_text_size();
  if (reply_size > kMaxReplyBodyBytes)
    throw Error(
        fmt::format("This match gives {} entries to review: a reply of {:.1f} MB, more than the {:.1f} MB "
                    "one reply can carry. Match fewer invoices at a time, or a shorter statement.",
                    outcome.review.size(), static_cast<double>(reply_size) / 1e6,
                    static_cast<double>(kMaxReplyBodyBytes) / 1e6));
  if (!reply["newly_paid"].empty()) write_paid(paid);
  reply["review"] = outcome.review;
  return reply;
}

}  // namespace companion::payments
