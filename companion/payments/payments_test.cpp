// The /api/payments/ routes against a loopback fake Stripe and a scratch state folder.

#include "companion/payments/payments.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/temp_dir.h"
#include "companion/payments/service_seam.h"

namespace companion::payments {
namespace {

namespace fs = std::filesystem;
using common::test::FakeHttpServer;
using common::test::RecordedRequest;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

// The status test expects this key's hint as "rk_test_...kkkk", which is the prefix, three dots
// and the last four characters, so changing the tail also changes that expected value.
const std::string kKey = "rk_test_" + std::string(24, 'k');

/// A fake Stripe that creates prices and payment links with numbered ids.
class FakeStripe {
 public:
  FakeStripe() = default;
  // The fixture passes this loopback URL to the service, so every Stripe request in these tests
  // lands on this fake.
  std::string base_url() const { return server_.base_url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  /// Makes every reply this status with an error body.
  void fail_with(int status) { failure_ = status; }
  /// Pads the ids of new prices with this many more characters.
  void pad_price_ids(size_t extra) { padding_ = extra; }

 private:
  // The failure check comes before the counter, so failed replies use up no numbers. The count is
  // shared by prices and links, so one link costs two numbers: the first invoice gets price_1 then
  // plink_2, and the next gets price_3 then plink_4. Unknown targets still use a number.
  common::test::RawReply answer(const RecordedRequest& r) {
    if (failure_ != 0)
      return FakeHttpServer::reply(failure_, "application/json", R"({"error":{"message":"no"}})");
    ++count_;
    if (r.target == "/v1/prices")
      return FakeHttpServer::reply(
          200, "application/json",
          fmt::format(R"({{"id":"price_{}{}"}})", count_, std::string(padding_, 'p')));
    if (r.target == "/v1/payment_links")
      return FakeHttpServer::reply(
          200, "application/json",
          fmt::format(R"({{"id":"plink_{0}","url":"https://buy.stripe.com/test_{0}"}})", count_));
    return FakeHttpServer::reply(404, "application/json", "{}");
  }
  // Zero means replies succeed.
  int failure_ = 0;
  int count_ = 0;
  // Extra 'p' characters added to each price id, used to push a reply past the client's size
  // limit.
  size_t padding_ = 0;
  // This is declared last, so the fields the handler reads are set up before it and are destroyed
  // after it.
  FakeHttpServer server_{[this](const RecordedRequest& r) { return answer(r); }};
};

// Each test gets a fresh scratch folder: "ws" is the workspace root passed to handle, and "state"
// holds the service's files. The service is installed globally so the routes reach it, and it is
// removed again in the destructor.
class PaymentsRoutesTest : public ::testing::Test {
 protected:
  PaymentsRoutesTest() {
    fs::create_directories(dir_ / "ws");
    // The folder is created first because fs::canonical throws on a path that does not exist.
    root_ = fs::canonical(dir_ / "ws");
    service_ = std::make_shared<PaymentService>(dir_ / "state", stripe_.base_url());
    test::install_payment_service(service_);
  }
  ~PaymentsRoutesTest() override { test::reset_payment_service(); }

  // Tests that reach Stripe call this first; without a stored key the link route refuses with the
  // "Connect your Stripe account first" error.
  void connect() const { service_->write_key({kKey, "test", "2026-01-01T00:00:00+00:00"}); }

  /// "ok " and the compact reply, "error " and the message, or "not mine".
  std::string call(const std::string& method, const std::string& path, const json& body = nullptr) const {
    try {
      RouteOutcome outcome = handle(root_, method, path, body);
      return outcome ? "ok " + common::json_text(*outcome) : "not mine";
    } catch (const common::Error& e) {
      return "error " + e.message();
    }
  }
  // Records a failure without stopping the test and returns null, so the caller's comparison fails
  // visibly as well.
  json ok(const std::string& method, const std::string& path, const json& body = nullptr) const {
    std::string answer = call(method, path, body);
    EXPECT_TRUE(answer.starts_with("ok ")) << method << " " << path << ": " << answer;
    return answer.starts_with("ok ") ? json::parse(answer.substr(3)) : json();
  }

  // Members are destroyed in reverse order, so the scratch folder goes last, after the service and
  // fake that use it.
  TempDir dir_;
  fs::path root_;
  FakeStripe stripe_;
  std::shared_ptr<PaymentService> service_;
};

// Only paths under "/api/payments/" with the slash are claimed. The prefix is checked before the
// query, so "/api/payments?x" is not claimed, while any "?" or "#" inside the prefix is refused,
// even an empty "?". Methods are case-sensitive, a trailing slash is not accepted, and an
// unconnected paid list is an empty success.
TEST_F(PaymentsRoutesTest, DispatchClaimsItsPrefixAndNamesWhatItRefuses) {
  struct Case {
    std::string method, path, answer;
  } cases[] = {
      {"GET", "/api/payments", "not mine"},
      {"GET", "/api/paymentsx", "not mine"},
      {"GET", "/api/payments?x", "not mine"},
      {"GET", "/api/payment/paid", "not mine"},
      {"POST", "/api/payments/link?x=1", "error Payment query/fragment not allowed"},
      {"POST", "/api/payments/link#a", "error Payment query/fragment not allowed"},
      {"GET", "/api/payments/paid?", "error Payment query/fragment not allowed"},
      {"GET", "/api/payments/link", "error Payments operation not allowed: GET /api/payments/link"},
      {"POST", "/api/payments/link/", "error Payments operation not allowed: POST /api/payments/link/"},
      {"get", "/api/payments/paid", "error Payments operation not allowed: get /api/payments/paid"},
      {"PUT", "/api/payments/paid", "error Payments operation not allowed: PUT /api/payments/paid"},
      {"GET", "/api/payments/", "error Payments operation not allowed: GET /api/payments/"},
      {"POST", "/api/payments/stripe/status",
       "error Payments operation not allowed: POST /api/payments/stripe/status"},
      {"GET", "/api/payments/stripe/setup",
       "error Payments operation not allowed: GET /api/payments/stripe/setup"},
      {"GET", "/api/payments/paid", R"(ok {"ok":true,"paid":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.path), c.answer) << c.method << " " << c.path;
}

TEST_F(PaymentsRoutesTest, LinkIsCreatedOnceThenReused) {
  connect();
  // The padding checks trimming: the number is stored as "INV-7", the currency is sent as "gbp",
  // and the product name uses "Kitchen tiling".
  json body{{"invoiceNumber", " INV-7 "},
            {"amountPence", 12000},
            {"currency", " GBP "},
            {"description", " Kitchen tiling "},
            {"customerName", " Ann "}};
  // The link id is plink_2 because the fake numbered the price 1 and the link 2.
  EXPECT_EQ(
      ok("POST", "/api/payments/link", body),
      json::parse(R"({"ok":true,"url":"https://buy.stripe.com/test_2","id":"plink_2","provider":"stripe"})"));

  auto sent = stripe_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/prices");
  // The form is URL-encoded: brackets become %5B/%5D, spaces become +, and the em dash between
  // number and description is its UTF-8 bytes.
  EXPECT_EQ(sent[0].body,
            "currency=gbp&unit_amount=12000&product_data%5Bname%5D=Invoice+INV-7+%E2%80%94+Kitchen+tiling");
  EXPECT_EQ(sent[1].target, "/v1/payment_links");
  // The link request reuses the price id from the first reply and carries the invoice number as
  // metadata, which is what the poller later matches sessions on.
  EXPECT_EQ(sent[1].body,
            "line_items%5B0%5D%5Bprice%5D=price_1&line_items%5B0%5D%5Bquantity%5D=1"
            "&metadata%5Binvoice_number%5D=INV-7&metadata%5Bcustomer_name%5D=Ann");
  ASSERT_NE(sent[0].header("authorization"), nullptr);
  EXPECT_EQ(*sent[0].header("authorization"), "Bearer " + kKey);

  PaymentLinks links = service_->read_links();
  ASSERT_EQ(links.size(), 1u);
  const StoredPaymentLink& link = links.at("INV-7");
  EXPECT_EQ(link.url, "https://buy.stripe.com/test_2");
  EXPECT_EQ(link.id, "plink_2");
  EXPECT_EQ(link.provider, "stripe");
  EXPECT_EQ(link.invoice_number, "INV-7");
  EXPECT_EQ(link.amount_pence, 12000u);
  EXPECT_EQ(link.currency, "gbp");
  EXPECT_FALSE(link.created_at.empty());

  // The same invoice again, in snake case and with other details: the stored link, no Stripe call.
  json again{{"invoice_number", "INV-7"}, {"amount_pence", 12000}, {"description", "other"}};
  EXPECT_EQ(ok("POST", "/api/payments/link", again)["id"], "plink_2");
  EXPECT_EQ(stripe_.requests().size(), 2u);
  EXPECT_EQ(call("POST", "/api/payments/link", {{"invoiceNumber", "INV-7"}, {"amountPence", 12001}}),
            "error Invoice link amount/currency cannot be changed");

  // Invoice numbers differ by case: a new invoice with a link of its own, no description part.
  EXPECT_EQ(ok("POST", "/api/payments/link", {{"invoiceNumber", "inv-7"}, {"amountPence", 99999999}})["id"],
            "plink_4");
  EXPECT_EQ(stripe_.requests()[2].body,
            "currency=gbp&unit_amount=99999999&product_data%5Bname%5D=Invoice+inv-7");
  EXPECT_EQ(service_->read_links().size(), 2u);
}

// Before connecting, even an empty body gets the connection error. After that, the case order
// shows the check order: number present, amount a non-negative JSON integer, amount range, number
// format, currency, then description length. "INV 7" with amount 0 fails on the amount, so the
// range is checked before the format. A blank invoiceNumber does not fall back to invoice_number.
TEST_F(PaymentsRoutesTest, LinkRequestsAreCheckedInOrderBeforeAnyStripeCall) {
  EXPECT_EQ(call("POST", "/api/payments/link", json::object()),
            "error Connect your Stripe account first in Connections.");
  connect();
  const std::string long_number(101, 'A');
  struct Case {
    json body;
    std::string message;
  } cases[] = {
      {json::object(), "invoiceNumber is required"},
      {nullptr, "invoiceNumber is required"},
      {{{"invoiceNumber", "  "}, {"invoice_number", "INV-1"}}, "invoiceNumber is required"},
      {{{"invoiceNumber", 7}}, "invoiceNumber is required"},
      {{{"invoiceNumber", "INV-1"}}, "amountPence is required"},
      {{{"invoiceNumber", "INV-1"}, {"amountPence", "100"}}, "amountPence is required"},
      {{{"invoiceNumber", "INV-1"}, {"amountPence", 12.0}}, "amountPence is required"},
      {{{"invoiceNumber", "INV-1"}, {"amountPence", -1}}, "amountPence is required"},
      {{{"invoiceNumber", "INV 7"}, {"amountPence", 0}}, "amountPence must be 1\u201399999999"},
      {{{"invoiceNumber", "INV-1"}, {"amountPence", 100000000}}, "amountPence must be 1\u201399999999"},
      {{{"invoiceNumber", "INV 7"}, {"amountPence", 1}}, "Invalid invoice number"},
      {{{"invoiceNumber", "INV/7"}, {"amountPence", 1}}, "Invalid invoice number"},
      {{{"invoiceNumber", "INV-\xC3\xA9"}, {"amountPence", 1}}, "Invalid invoice number"},
      {{{"invoiceNumber", long_number}, {"amountPence", 1}}, "Invalid invoice number"},
      {{{"invoiceNumber", "INV-1"}, {"amountPence", 1}, {"currency", "eur"}}, "Invalid currency code"},
      {{{"invoiceNumber", "INV-1"}, {"amountPence", 1}, {"description", std::string(483, 'd')}},
       "Invoice description too long"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("POST", "/api/payments/link", c.body), "error " + c.message) << c.body.dump();
  // None of the refused requests reached Stripe.
  EXPECT_TRUE(stripe_.requests().empty());

  // "Invoice INV-1 — " (18 bytes) and 482 more make exactly 500.
  EXPECT_EQ(call("POST", "/api/payments/link",
                 {{"invoiceNumber", "INV-1"}, {"amountPence", 1}, {"description", std::string(482, 'd')}})
                .substr(0, 3),
            "ok ");
  // A 100-character number is accepted, while the 101-character one above is not.
  EXPECT_EQ(call("POST", "/api/payments/link", {{"invoiceNumber", std::string(100, 'B')}, {"amountPence", 1}})
                .substr(0, 3),
            "ok ");
}

// A failed call stores no link and does not even create the links file.
TEST_F(PaymentsRoutesTest, AFailedStripeCallRecordsNothing) {
  connect();
  stripe_.fail_with(402);
  std::string answer = call("POST", "/api/payments/link", {{"invoiceNumber", "INV-1"}, {"amountPence", 100}});
  EXPECT_TRUE(answer.starts_with("error Stripe request failed (402)")) << answer;
  EXPECT_TRUE(service_->read_links().empty());
  EXPECT_FALSE(fs::exists(service_->links_path()));
}

// The padding is 2 << 20, which is 2 MiB of characters, twice the 1 MiB limit.
TEST_F(PaymentsRoutesTest, AnOversizedStripeReplyIsRefusedAndGoesNoFurther) {
  connect();
  stripe_.pad_price_ids(2 << 20);
  std::string answer = call("POST", "/api/payments/link", {{"invoiceNumber", "INV-1"}, {"amountPence", 100}});
  EXPECT_EQ(answer, "error Stripe reply exceeds the size limit (1 MiB).");
  // The price reply was the last request: nothing of it was sent on.
  EXPECT_EQ(stripe_.requests().size(), 1u);
  EXPECT_TRUE(service_->read_links().empty());
}

// The reply lists "A-1" before "b-2", since capitals sort first in byte order. The reply uses
// "amount", not amountPence, and omits paymentLinkId when there is none, as for the statement
// record.
TEST_F(PaymentsRoutesTest, PaidListStatusAndDisconnect) {
  PaidInvoices paid;
  paid["b-2"] = {"b-2", 200, "gbp", "2024-02-03T12:00:00Z", std::nullopt, "stmt:s.csv"};
  paid["A-1"] = {"A-1", 100, "gbp", "2024-01-01T10:00:00+00:00", "plink_1", "cs_1"};
  service_->write_paid(paid);
  EXPECT_EQ(ok("GET", "/api/payments/paid"), json::parse(R"({"ok":true,"paid":[
              {"invoiceNumber":"A-1","amount":100,"currency":"gbp","paidAt":"2024-01-01T10:00:00+00:00",
               "paymentLinkId":"plink_1","sessionId":"cs_1"},
              {"invoiceNumber":"b-2","amount":200,"currency":"gbp","paidAt":"2024-02-03T12:00:00Z",
               "sessionId":"stmt:s.csv"}]})"));

  // Disconnecting while already disconnected gives the same answer as status.
  const json disconnected = json::parse(R"({"ok":true,"connected":false,"mode":null,"key_hint":null,
    "poll_interval_secs":180,"last_poll_at":null,"last_error":null,"paid_count":2})");
  EXPECT_EQ(ok("GET", "/api/payments/stripe/status"), disconnected);
  EXPECT_EQ(ok("POST", "/api/payments/stripe/disconnect"), disconnected);

  connect();
  // A failure after a success leaves both last_poll_at and last_error set.
  service_->record_poll_success("2026-01-02T00:00:00+00:00");
  service_->record_poll_failure(
      "Stripe request failed (401). Check your restricted key and permissions locally.");
  json status = ok("GET", "/api/payments/stripe/status");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["mode"], "test");
  EXPECT_EQ(status["key_hint"], "rk_test_...kkkk");
  EXPECT_FALSE(status["last_error"].is_null());

  // Disconnecting deletes the key file and clears last_error, but keeps last_poll_at and the paid
  // records.
  json after = ok("POST", "/api/payments/stripe/disconnect");
  EXPECT_EQ(after["connected"], false);
  EXPECT_EQ(after["last_poll_at"], "2026-01-02T00:00:00+00:00");
  EXPECT_TRUE(after["last_error"].is_null());
  EXPECT_FALSE(fs::exists(service_->key_path()));
  EXPECT_EQ(service_->read_paid().size(), 2u);
}

TEST_F(PaymentsRoutesTest, PollRouteRunsTheServicePoll) {
  // Whatever one poll answers, the route answers the same.
  std::string direct;
  // The direct poll runs first, so the route's answer must also match after whatever that poll
  // recorded on the service.
  try {
    direct = "ok " + common::json_text(service_->poll_once());
  } catch (const common::Error& e) {
    direct = "error " + e.message();
  }
  EXPECT_EQ(call("POST", "/api/payments/poll"), direct);
}

}  // namespace
}  // namespace companion::payments
