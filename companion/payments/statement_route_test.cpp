// POST /api/payments/statement/match: a statement file in a scratch workspace, the state files in
// a scratch folder.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"
#include "common/unique_fd.h"
#include "companion/core/route.h"
#include "companion/payments/payment_service.h"
#include "companion/testing/link_flipper.h"

namespace companion::payments {
namespace {

namespace fs = std::filesystem;
using common::test::message_of;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

class StatementRouteTest : public ::testing::Test {
 protected:
  StatementRouteTest() {
    fs::create_directories(dir_ / "ws");
    root_ = fs::canonical(dir_ / "ws");
  }
  json match(const json& body) { return service_.match_statement_file(root_, body); }
  std::string failure(const json& body) {
    return message_of([&] { match(body); });
  }

  TempDir dir_;
  fs::path root_;
  // No Stripe call happens on this route; the base address is never used.
  PaymentService service_{dir_ / "state", "http://127.0.0.1:9"};
};

TEST_F(StatementRouteTest, MatchesAndRecordsTheStatement) {
  write_text(root_ / "bank" / "jan.csv",
             "Date,Description,Amount\n"
             "03/02/2024,Invoice INV-7 thanks,120.00\n"
             "04/02/2024,Faster payment,50.00\n"
             "05/02/2024,Card refund,-9.99\n");
  const json body{{"path", "  bank/jan.csv \n"},
                  {"invoices",
                   {{{"invoiceNumber", "INV-7"}, {"amountPence", 12000}},
                    {{"invoiceNumber", "INV-8"}, {"amountPence", 5000}},
                    {{"invoiceNumber", "INV-9"}, {"amountPence", 7000}, {"status", "paid"}}}}};
  EXPECT_EQ(match(body), json::parse(R"({
    "ok": true, "format": "csv", "path": "bank/jan.csv", "transactions_count": 2,
    "matched": [
      {"invoiceNumber": "INV-7", "amountPence": 12000, "paidAt": "2024-02-03T12:00:00Z",
       "reference": "Invoice INV-7 thanks", "matchKind": "reference_and_amount"},
      {"invoiceNumber": "INV-8", "amountPence": 5000, "paidAt": "2024-02-04T12:00:00Z",
       "reference": "Faster payment", "matchKind": "unique_amount"}],
    "newly_paid": [
      {"invoiceNumber": "INV-7", "amount": 12000, "currency": "gbp", "paidAt": "2024-02-03T12:00:00Z",
       "sessionId": "stmt:bank/jan.csv"},
      {"invoiceNumber": "INV-8", "amount": 5000, "currency": "gbp", "paidAt": "2024-02-04T12:00:00Z",
       "sessionId": "stmt:bank/jan.csv"}],
    "review": [],
    "paid": [
      {"invoiceNumber": "INV-7", "amount": 12000, "currency": "gbp", "paidAt": "2024-02-03T12:00:00Z",
       "sessionId": "stmt:bank/jan.csv"},
      {"invoiceNumber": "INV-8", "amount": 5000, "currency": "gbp", "paidAt": "2024-02-04T12:00:00Z",
       "sessionId": "stmt:bank/jan.csv"}]})"));

  PaidInvoices paid = service_.read_paid();
  ASSERT_EQ(paid.size(), 2u);
  EXPECT_EQ(paid.at("INV-7").session_id, "stmt:bank/jan.csv");
  EXPECT_EQ(paid.at("INV-7").payment_link_id, std::nullopt);

  // The same statement again: nothing new, and the file is not written again.
  const std::string before = common::read_file(service_.paid_path());
  struct stat first {};
  ASSERT_EQ(::stat(service_.paid_path().c_str(), &first), 0);
  json again = match(body);
  EXPECT_EQ(again["matched"].size(), 0u);
  EXPECT_EQ(again["newly_paid"], json::array());
  EXPECT_EQ(again["paid"].size(), 2u);
  EXPECT_EQ(common::read_file(service_.paid_path()), before);
  struct stat second {};
  ASSERT_EQ(::stat(service_.paid_path().c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);  // a write renames a new file over it
}

TEST_F(StatementRouteTest, StoredLinksJoinTheCandidatesOnceIgnoringCase) {
  PaymentLinks links;
  links["inv-3"] = {"https://buy.stripe.com/3", "stripe", "plink_3", "inv-3", 3000, "gbp", "T"};
  links["INV-4"] = {"https://buy.stripe.com/4", "stripe", "plink_4", "INV-4", 4000, "gbp", "T"};
  service_.write_links(links);
  write_text(root_ / "s.csv", "Date,Amount\n2024-03-01,30.00\n2024-03-02,40.00\n");
  // The request names INV-3 in another case with the same amount: were the link added as a second
  // candidate, the 30.00 credit would be ambiguous instead of matched.
  json reply =
      match({{"path", "s.csv"}, {"invoices", {{{"invoiceNumber", "INV-3"}, {"amountPence", 3000}}}}});
  ASSERT_EQ(reply["matched"].size(), 2u) << reply.dump();
  EXPECT_EQ(reply["matched"][0]["invoiceNumber"], "INV-3");
  EXPECT_EQ(reply["matched"][1]["invoiceNumber"], "INV-4");
  EXPECT_EQ(reply["review"], json::array());
}

TEST_F(StatementRouteTest, AnInvoiceAlreadyPaidIsNotMatchedAgain) {
  PaidInvoices paid;
  paid["INV-1"] = {"INV-1", 100, "gbp", "2024-01-01T00:00:00+00:00", "plink_1", "cs_1"};
  service_.write_paid(paid);
  write_text(root_ / "s.csv", "Date,Reference,Amount\n2024-03-01,INV-1,1.00\n");
  json reply = match({{"path", "s.csv"}, {"invoices", {{{"invoiceNumber", "INV-1"}, {"amountPence", 100}}}}});
  EXPECT_EQ(reply["matched"], json::array());
  EXPECT_EQ(reply["newly_paid"], json::array());
  EXPECT_EQ(service_.read_paid().at("INV-1").session_id, "cs_1");
}

TEST_F(StatementRouteTest, FormatFollowsTheExtensionOrTheContent) {
  const std::string ofx = "OFXHEADER:100\n<STMTTRN><DTPOSTED>20240101<TRNAMT>1</STMTTRN>\n";
  const std::string csv = "Date,Amount\n2024-01-01,1\n";
  struct Case {
    std::string name, text, format;
  } cases[] = {
      {"statement.txt", ofx, "ofx"},
      {"data.txt", csv, "csv"},
      {"upper.OFX", "<stmttrn><dtposted>20240101<trnamt>1</stmttrn>", "ofx"},
      {"bank.QFX", "<STMTTRN><DTPOSTED>20240101<TRNAMT>1</STMTTRN>", "ofx"},
      {"mixed.Csv", "Date;Amount\r\n", ""},  // read as CSV: its columns are not
      {"noext", "x <OFX> y", "ofx"},
      {"notes.txt", "Date;Amount\n2024-01-01;1\n", ""},
      {"empty.txt", "", ""},
  };
  for (const auto& c : cases) {
    write_text(root_ / c.name, c.text);
    if (c.format.empty()) {
      const std::string expected =
          c.name == "mixed.Csv" ? "The statement's columns are separated by semicolons, which are not read. "
                                  "Export it with commas "
                                  "between the columns."
                                : "Unsupported bank statement format. Drop a .csv, .ofx, or .qfx file.";
      EXPECT_EQ(failure({{"path", c.name}}), expected) << c.name;
    } else {
      EXPECT_EQ(match({{"path", c.name}})["format"], c.format) << c.name;
    }
  }
}

TEST_F(StatementRouteTest, RefusesWhatItMustNotRead) {
  write_text(root_ / "s.csv", "Date,Amount\n");
  write_text(dir_ / "outside.csv", "Date,Amount\n");
  fs::create_directories(root_ / "folder.csv");
  ASSERT_EQ(::mkfifo((root_ / "pipe.csv").c_str(), 0600), 0);
  write_text(root_ / "bad.csv", "Date,Amount\n2024-01-01,\xFF\n");
  json many = json::array();
  for (int i = 0; i < 501; ++i) many.push_back({{"invoiceNumber", "I"}, {"amountPence", 1}});
  json five_hundred = many;
  five_hundred.erase(0);

  struct Case {
    json body;
    std::string message;
  } cases[] = {
      {json::object(), "Statement file path is required"},
      {nullptr, "Statement file path is required"},
      {{{"path", " \t"}}, "Statement file path is required"},
      {{{"path", 7}}, "Statement file path is required"},
      {{{"path", "../outside.csv"}}, "Path is outside this workspace."},
      {{{"path", (dir_ / "outside.csv").string()}}, "Path is outside this workspace."},
      {{{"path", "missing.csv"}}, "File does not exist."},
      {{{"path", "folder.csv"}}, "Statement file too large or not regular"},
      {{{"path", "pipe.csv"}}, "Statement file too large or not regular"},
      {{{"path", "bad.csv"}}, "Statement is not valid UTF-8 text"},
      {{{"path", "s.csv"}, {"invoices", many}}, "Too many invoice candidates"},
      {{{"path", "s.csv"}, {"invoices", five_hundred}}, "(no error)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.body), c.message) << c.body.dump().substr(0, 80);
  EXPECT_FALSE(fs::exists(service_.paid_path()));
}

TEST_F(StatementRouteTest, SizeLimitHoldsAtTheBoundary) {
  // Padded with one blank line: blank lines are skipped, and more lines would break the line limit.
  const std::string text = "Date,Amount\n2024-01-01,1\n" + std::string(2'000'000 - 26, ' ') + "\n";
  ASSERT_EQ(text.size(), 2'000'000u);
  write_text(root_ / "big.csv", text);
  EXPECT_EQ(match({{"path", "big.csv"}})["transactions_count"], 1);
  write_text(root_ / "big.csv", text + " ");
  EXPECT_EQ(failure({{"path", "big.csv"}}), "Statement file too large or not regular");
}

/// `credits` credits of 50.00 whose references are 900 bytes long, none naming an invoice.
std::string same_amount_statement(size_t credits) {
  std::string text = "Date,Reference,Amount\n";
  for (size_t i = 0; i < credits; ++i)
    text += "2024-03-01,Payment " + std::to_string(i) + " " + std::string(890, 'r') + ",50.00\n";
  return text;
}

/// `count` open invoices of 50.00.
json same_amount_invoices(size_t count) {
  json invoices = json::array();
  for (size_t i = 0; i < count; ++i)
    invoices.push_back({{"invoiceNumber", "INV-" + std::to_string(i)}, {"amountPence", 5000}});
  return invoices;
}

TEST_F(StatementRouteTest, AReviewListNoFrameCanCarryIsRefusedBeforeItIsBuiltAndNothingIsRecorded) {
  // Each credit is owed by every invoice: credits x invoices entries of about 1 KB each.
  struct Case {
    size_t credits, invoices;
    bool answered;
  } cases[] = {{40, 40, true}, {50, 50, false}, {500, 499, false}};
  for (const auto& c : cases) {
    // One credit that pays an invoice by its number, which a refusal must not record either.
    write_text(root_ / "s.csv", same_amount_statement(c.credits) + "2024-03-02,INV-X paid,77.00\n");
    json invoices = same_amount_invoices(c.invoices);
    invoices.push_back({{"invoiceNumber", "INV-X"}, {"amountPence", 7700}});
    const json body{{"path", "s.csv"}, {"invoices", invoices}};
    const std::string entries = std::to_string(c.credits * c.invoices);
    if (c.answered) {
      const json reply = match(body);
      EXPECT_EQ(reply["review"].size(), c.credits * c.invoices);
      EXPECT_LE(common::json_text(reply).size(), kMaxReplyBodyBytes);
      EXPECT_TRUE(service_.read_paid().contains("INV-X"));
      fs::remove(service_.paid_path());
      continue;
    }
    const std::string message = failure(body);
    EXPECT_EQ(message.rfind("This match gives " + entries + " entries to review: a reply of ", 0), 0u)
        << message;
    EXPECT_NE(
        message.find("MB, more than the 2.1 MB one reply can carry. Match fewer invoices at a time, or a "
                     "shorter statement."),
        std::string::npos)
        << message;
    EXPECT_FALSE(fs::exists(service_.paid_path())) << entries;
  }
}

TEST_F(StatementRouteTest, AFolderSwappedForALinkNeverLetsAStatementBeReadFromOutside) {
  write_text(root_ / "d/s.csv", "Date,Reference,Amount\n2024-03-01,INV-1 inside,10.00\n");
  write_text(dir_ / "outside/s.csv", "Date,Reference,Amount\n2024-03-01,INV-9999 OUTSIDE secret,99.99\n");
  fs::create_directory_symlink("../outside", root_ / ".flip");
  const json body{{"path", "d/s.csv"},
                  {"invoices",
                   {{{"invoiceNumber", "INV-1"}, {"amountPence", 1000}},
                    {{"invoiceNumber", "INV-9999"}, {"amountPence", 9999}}}}};
  size_t answered = 0;
  size_t refused = 0;
  {
    test::LinkFlipper flipper(root_ / "d", root_ / ".flip");
    // Both outcomes many times over (the swap landing between the guard and the read among
    // them), and at least one match that got through, within a bound for a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((answered < 200 || refused < 200) && std::chrono::steady_clock::now() < deadline) {
      try {
        const json reply = match(body);
        EXPECT_EQ(reply.dump().find("OUTSIDE"), std::string::npos) << reply.dump();
        ++answered;
      } catch (const common::Error&) {
        ++refused;  // a refusal is fine while the folder is a link
      }
    }
  }
  EXPECT_GT(answered, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_TRUE(service_.read_paid().contains("INV-1"));
  EXPECT_FALSE(service_.read_paid().contains("INV-9999"));
}

TEST_F(StatementRouteTest, AStatementThatCannotBeOpenedForWantOfDescriptorsSaysSo) {
  write_text(root_ / "s.csv", "Date,Amount\n2024-01-01,1\n");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::exception_ptr failed;
  {
    // Restores the limit however the block is left; the descriptors held close first.
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    rlimit few{64, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    std::vector<common::UniqueFd> held;
    while (true) {
      common::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd) break;
      held.push_back(std::move(fd));
    }
    try {
      match({{"path", "s.csv"}});
    } catch (...) {
      failed = std::current_exception();
    }
  }
  // Looked at only once the descriptors are back: the undefined-behaviour sanitizer's type check
  // needs one of its own, and without it takes any object for one of the wrong type.
  const std::string message = message_of([&] {
    if (failed) std::rethrow_exception(failed);
  });
  // Not "Could not open statement", which tells of a file that is not there.
  EXPECT_EQ(message, "Too many open files");
  EXPECT_EQ(match({{"path", "s.csv"}})["transactions_count"], 1);
}

}  // namespace
}  // namespace companion::payments
