/*
 * Tests the payment service's poll step against a fake Stripe HTTP server, the fixed-rate poller
 * loop against a fake clock, and the form bodies that the Stripe price and payment-link calls
 * send. Each test builds its own fixture: a temporary state folder, a fake server whose reply the
 * test swaps in, and a PaymentService aimed at that server with a stored key and three payment
 * links. The checks cover what poll_once returns, what it writes to the paid file, which request
 * it sends, and the state that failures and mid-request key changes leave behind.
 */
#include "companion/payments/poller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/testing/error_message.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/temp_dir.h"
#include "companion/payments/stripe.h"

namespace companion::payments {
namespace {

namespace fs = std::filesystem;
using common::test::FakeHttpServer;
using common::test::message_of;
using common::test::RecordedRequest;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;
using namespace std::chrono_literals;

// The Authorization header must carry this text, and no error text or report may contain it.
constexpr const char* kPollerKey = "rk_test_0123456789abcdefWXYZ";

/// Stripe's replies, set by each test; every request is recorded by the server.
struct FakeStripeEvents {
  // The server thread reads `answer` while the test thread may replace it, so both sides go
  // through this mutex.
  std::mutex mutex;
  std::function<std::string(const RecordedRequest&)> answer = [](const RecordedRequest&) {
    return FakeHttpServer::reply(200, "application/json", R"({"data": []})");
  };
  // The handler is copied under the lock and called outside it. The timeout case blocks inside its
  // handler, and answer_with must not wait on that.
  FakeHttpServer server{[this](const RecordedRequest& r) {
    std::function<std::string(const RecordedRequest&)> f;
    {
      std::lock_guard lock(mutex);
      f = answer;
    }
    return f(r);
  }};
  void answer_with(std::function<std::string(const RecordedRequest&)> f) {
    std::lock_guard lock(mutex);
    answer = std::move(f);
  }
  // Wraps `data` in Stripe's list shape. The body is rendered once and captured by value, so later
  // changes to `data` do not reach the reply.
  void sessions(const json& data) {
    const std::string body = json{{"object", "list"}, {"data", data}, {"has_more", false}}.dump();
    answer_with(
        [body](const RecordedRequest&) { return FakeHttpServer::reply(200, "application/json", body); });
  }
};

// Member order matters: `dir` and `stripe` are built before `service`, which needs the folder and
// the server's URL. They are destroyed after it.
struct Fixture {
  TempDir dir;
  FakeStripeEvents stripe;
  // The timeout case below relies on these 2000 ms client limits to end a request that the server
  // never answers.
  PaymentService service{dir / "payments", stripe.server.base_url(),
                         common::HttpClientOptions{2000ms, 2000ms, true}};

  Fixture() {
    // Key, link and paid writes are made while holding the service's file lock, here and in every
    // test.
    std::lock_guard lock(service.file_lock());
    service.write_key(StoredStripeKey{kPollerKey, "test", "t"});
    // A session counts only when its link id, invoice number, amount and currency all agree with
    // one of these links.
    PaymentLinks links;
    links["INV-1"] = StoredPaymentLink{"https://pay/1", "stripe", "plink_1", "INV-1", 1250, "gbp", "t"};
    links["INV-2"] = StoredPaymentLink{"https://pay/2", "stripe", "plink_2", "INV-2", 500, "gbp", "t"};
    links["INV-3"] = StoredPaymentLink{"https://pay/3", "stripe", "plink_3", "INV-3", 700, "gbp", "t"};
    service.write_links(links);
  }
  std::string paid_file() const { return common::read_file(service.paid_path()); }
};

// The defaults make a paid gbp session. `amount` is json so that cases can pass a float or a
// negative number.
json session(const std::string& id, const std::string& invoice, const std::string& link, json amount,
             const std::string& currency = "gbp", const std::string& status = "paid") {
  return json{{"id", id},
              {"object", "checkout.session"},
              {"payment_status", status},
              {"metadata", {{"invoice_number", invoice}}},
              {"payment_link", link},
              {"amount_total", amount},
              {"currency", currency},
              {"created", 1700000000}};
}

// The paid record the service is expected to build. paidAt is the text the service makes from the
// session's `created` value, which is fixed in `session`.
json record(const std::string& invoice, uint64_t amount, const std::string& link, const std::string& id) {
  return json{{"invoiceNumber", invoice}, {"amount", amount},
              {"currency", "gbp"},        {"paidAt", "2023-11-14T22:13:20+00:00"},
              {"paymentLinkId", link},    {"sessionId", id}};
}

// Returns 0 when stat fails. Comparing inodes detects a write that replaces the file, even when
// its content stays the same.
ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(PollerTest, RecordsPaidSessionsOfOurLinksOnce) {
  Fixture f;
  {
    std::lock_guard lock(f.service.file_lock());
    // INV-2 was matched from a bank statement before its Stripe session arrived.
    f.service.write_paid({{"INV-2", PaidInvoice{"INV-2", 500, "gbp", "2024-01-01T12:00:00Z", std::nullopt,
                                                "stmt:statements/jan.csv"}}});
  }
  // Only cs_test_a and cs_test_c are recorded. cs_test_a matches because its invoice number is
  // trimmed to INV-1. cs_test_b finds INV-1 already paid. The last cs_test_a is refused because
  // that session id is already recorded under INV-1. Every other case fails one of the listed
  // checks.
  f.stripe.sessions(json::array({
      session("cs_test_a", " INV-1\t", "plink_1", 1250),
      session("cs_test_b", "INV-1", "plink_1", 1250),  // a second payment of the same invoice
      session("cs_test_open", "INV-3", "plink_3", 700, "gbp", "unpaid"),
      session("cs_test_c", "INV-2", "plink_2", 500),
      session("cs_test_d", "INV-9", "plink_9", 900),         // a link we never made
      session("cs_test_e", "inv-3", "plink_3", 700),         // invoice numbers are case-sensitive
      session("cs_test_f", "INV-3", "plink_other", 700),     // another link
      session("cs_test_g", "INV-3", "plink_3", 701),         // another amount
      session("cs_test_h", "INV-3", "plink_3", 700.0),       // not an integer
      session("cs_test_i", "INV-3", "plink_3", -700),        // negative
      session("cs_test_j", "INV-3", "plink_3", 700, "GBP"),  // currency compared byte for byte
      session("pi_test_k", "INV-3", "plink_3", 700),         // not a checkout session id
      session("cs_test_a", "INV-3", "plink_3", 700),         // a session recorded under another invoice
      json{{"payment_status", "paid"}, {"metadata", {{"invoice_number", "   "}}}},
      json("not an object"),
  }));

  const json result = f.service.poll_once();
  const json first = record("INV-1", 1250, "plink_1", "cs_test_a");
  const json second = record("INV-2", 500, "plink_2", "cs_test_c");
  // INV-2's statement record is replaced by the Stripe record, so `paid` holds exactly the two
  // Stripe records, in key order.
  EXPECT_EQ(result, (json{{"ok", true}, {"newly_paid", {first, second}}, {"paid", {first, second}}}));

  const std::vector<RecordedRequest> requests = f.stripe.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // One poll sends a single GET for at most 50 sessions.
  EXPECT_EQ(requests[0].target, "/v1/checkout/sessions?limit=50");
  ASSERT_NE(requests[0].header("authorization"), nullptr);
  EXPECT_EQ(*requests[0].header("authorization"), std::string("Bearer ") + kPollerKey);

  // The paid file is written with two-space indentation and keys in insertion order, and has no
  // trailing newline.
  EXPECT_EQ(f.paid_file(),
            "{\n"
            "  \"INV-1\": {\n"
            "    \"invoiceNumber\": \"INV-1\",\n"
            "    \"amount\": 1250,\n"
            "    \"currency\": \"gbp\",\n"
            "    \"paidAt\": \"2023-11-14T22:13:20+00:00\",\n"
            "    \"paymentLinkId\": \"plink_1\",\n"
            "    \"sessionId\": \"cs_test_a\"\n"
            "  },\n"
            "  \"INV-2\": {\n"
            "    \"invoiceNumber\": \"INV-2\",\n"
            "    \"amount\": 500,\n"
            "    \"currency\": \"gbp\",\n"
            "    \"paidAt\": \"2023-11-14T22:13:20+00:00\",\n"
            "    \"paymentLinkId\": \"plink_2\",\n"
            "    \"sessionId\": \"cs_test_c\"\n"
            "  }\n"
            "}");
  EXPECT_TRUE(f.service.poll_meta().last_poll_at.has_value());

  // The same reply again records nothing and writes nothing.
  const ino_t before = inode(f.service.paid_path());
  // A second poll that finds nothing new must not rewrite the file, so the inode stays the same.
  const json again = f.service.poll_once();
  EXPECT_EQ(again["newly_paid"], json::array());
  EXPECT_EQ(again["paid"], (json{first, second}));
  EXPECT_EQ(inode(f.service.paid_path()), before);
}

TEST(PollerTest, PaidAtFallsBackToNowWhenCreatedCannotBeShown) {
  // Each of these `created` values is missing, has the wrong type or cannot be shown as a time, so
  // paidAt falls back to the poll's own time.
  for (const json& created :
       {json(nullptr), json("1700000000"), json(1.7e9), json(UINT64_MAX), json(INT64_MAX)}) {
    Fixture f;
    json s = session("cs_test_a", "INV-1", "plink_1", 1250);
    if (created.is_null()) {
      s.erase("created");
    } else {
      s["created"] = created;
    }
    f.stripe.sessions(json::array({s}));
    // The current time is read before and after the poll, so the fallback must fall between the
    // two.
    const std::string lower = now_iso();
    const std::string at = f.service.poll_once()["newly_paid"][0]["paidAt"];
    const std::string upper = now_iso();
    // Texts of the same shape order like their times.
    EXPECT_TRUE(at.substr(0, 19) >= lower.substr(0, 19) && at.substr(0, 19) <= upper.substr(0, 19))
        << created.dump() << " " << at;
  }
}

TEST(PollerTest, WithoutAKeyNothingIsSent) {
  Fixture f;
  {
    std::lock_guard lock(f.service.file_lock());
    f.service.write_paid({{"A", PaidInvoice{"A", 1, "gbp", "t", std::nullopt, std::nullopt}}});
  }
  // After disconnect, the poll sends no request but still returns the stored records. The record
  // without link or session leaves those keys out.
  f.service.disconnect();
  EXPECT_EQ(
      f.service.poll_once(),
      (json{{"ok", true},
            {"newly_paid", json::array()},
            {"paid", {{{"invoiceNumber", "A"}, {"amount", 1}, {"currency", "gbp"}, {"paidAt", "t"}}}}}));
  write_text(f.service.paid_path(), "damaged");
  // A paid file that cannot be read counts as no records, not as an error.
  EXPECT_EQ(f.service.poll_once()["paid"], json::array());
  EXPECT_TRUE(f.stripe.server.requests().empty());
  // A poll made without a key never sets last_poll_at.
  EXPECT_EQ(f.service.poll_meta().last_poll_at, std::nullopt);
}

TEST(PollerTest, StripeFailuresLeaveTheStateAsItWas) {
  Fixture f;
  f.stripe.sessions(json::array({session("cs_test_a", "INV-1", "plink_1", 1250)}));
  f.service.poll_once();
  const std::string paid_before = f.paid_file();
  const std::optional<std::string> polled_at = f.service.poll_meta().last_poll_at;
  // On a refusal, the error text gives only the status and this advice; Stripe's own message,
  // which repeats the key, is not shown.
  const std::string failure =
      "Stripe request failed (401). Check your restricted key and permissions locally.";

  // A refusal: the error and the status both carry the Stripe message; the key is not echoed.
  f.stripe.answer_with([](const RecordedRequest&) {
    return FakeHttpServer::reply(
        401, "application/json",
        std::string(R"({"error":{"message":"Invalid API Key provided: )") + kPollerKey + "\"}}");
  });
  EXPECT_EQ(message_of([&] { f.service.poll_once(); }), failure);
  EXPECT_EQ(f.service.status()["last_error"], failure);
  // A failed poll keeps the earlier last_poll_at.
  EXPECT_EQ(f.service.poll_meta().last_poll_at, polled_at);

  // A body that is not JSON says so, with the reader's text (without the key) below it; the poll
  // status is not touched.
  f.stripe.answer_with(
      [](const RecordedRequest&) { return FakeHttpServer::reply(200, "text/html", kPollerKey); });
  // Non-JSON reply: the error gives a fixed message, and the report adds the parser's text with
  // the key left out.
  try {
    f.service.poll_once();
    ADD_FAILURE() << "a reply that is not JSON was read";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "The payments service sent a reply that is not JSON");
    const std::string report = e.report();
    EXPECT_NE(report.find("syntax error"), std::string::npos) << report;
    EXPECT_EQ(report.find(kPollerKey), std::string::npos) << report;
  }
  // The non-JSON failure did not touch the poll status, so last_error still holds the earlier
  // refusal.
  EXPECT_EQ(f.service.poll_meta().last_error, failure);

  // No reply within the client's time limit: the transport's text.
  std::promise<void> release;
  // The future is shared so the copyable handler can hold it. The handler waits on it, which keeps
  // the reply back until the client gives up.
  std::shared_future<void> released = release.get_future().share();
  f.stripe.answer_with([released](const RecordedRequest&) {
    released.wait();
    return FakeHttpServer::reply(200, "application/json", "{}");
  });
  const std::string timeout = message_of([&] { f.service.poll_once(); });
  // The handler is released only after poll_once has returned, so the server thread can finish
  // before the fixture is destroyed.
  release.set_value();
  // The search text leaves off the first letter, so it matches both "Timed out" and "timed out".
  EXPECT_NE(timeout.find("imed out"), std::string::npos) << timeout;
  EXPECT_EQ(f.service.poll_meta().last_error, timeout);
  EXPECT_EQ(f.paid_file(), paid_before);

  // The next good poll clears the error.
  f.stripe.sessions(json::array());
  // A successful poll sets last_error back to null.
  f.service.poll_once();
  EXPECT_EQ(f.service.status()["last_error"], nullptr);
}

TEST(PollerTest, NoStripeAtAllIsATransportFailure) {
  TempDir dir;
  // A port that was free a moment ago and has no listener now.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zero-initialised address asks for port 0, so the system picks a free port. After close,
  // nothing listens on it and the connection fails.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  PaymentService service(dir / "p", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  {
    std::lock_guard lock(service.file_lock());
    service.write_key(StoredStripeKey{kPollerKey, "test", "t"});
  }
  const std::string message = message_of([&] { service.poll_once(); });
  // Makes sure the poll threw an error and did not return normally.
  EXPECT_NE(message, "(no error)");
  EXPECT_EQ(service.poll_meta().last_error, message);
  // A transport failure must not create the paid file.
  EXPECT_FALSE(fs::exists(service.paid_path()));
}

TEST(PollerTest, AKeyChangedWhileTheRequestRanRecordsNothing) {
  struct Case {
    const char* name;
    std::function<void(PaymentService&)> change;
  } cases[] = {
      {"disconnected", [](PaymentService& s) { s.disconnect(); }},
      {"replaced",
       [](PaymentService& s) {
         std::lock_guard lock(s.file_lock());
         s.write_key(StoredStripeKey{"rk_test_another0123456789", "test", "t"});
       }},
      {"same key saved again",  // only the key text counts
       [](PaymentService& s) {
         std::lock_guard lock(s.file_lock());
         s.write_key(StoredStripeKey{kPollerKey, "test", "later"});
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string body =
        json{{"data", json::array({session("cs_test_a", "INV-1", "plink_1", 1250)})}}.dump();
    // The change runs inside the handler, after the request has gone out and before the reply is
    // read, so it races with the poll.
    f.stripe.answer_with([&f, &c, body](const RecordedRequest&) {
      c.change(f.service);
      return FakeHttpServer::reply(200, "application/json", body);
    });
    // Saving the same key text again, with other fields changed, still lets the poll record the
    // session.
    if (std::string(c.name) == "same key saved again") {
      EXPECT_EQ(f.service.poll_once()["newly_paid"].size(), 1u);
      continue;
    }
    EXPECT_EQ(message_of([&] { f.service.poll_once(); }), "Stripe connection changed during polling")
        << c.name;
    // When the key changed, the poll records nothing and leaves last_poll_at unset.
    EXPECT_FALSE(fs::exists(f.service.paid_path())) << c.name;
    EXPECT_EQ(f.service.poll_meta().last_poll_at, std::nullopt) << c.name;
  }
}

/// Time moves only when the poller sleeps or a poll takes time.
class FakeClock : public PollClock {
 public:
  // `ticks` is the number of sleeps that return true; with 6, the seventh sleep ends the poller.
  explicit FakeClock(int ticks) : ticks_left_(ticks) {}
  time_point now() override { return now_; }
  bool sleep_until(time_point deadline) override {
    if (ticks_left_-- == 0) return false;
    // A deadline already past leaves the time unchanged, so overdue ticks run straight away.
    if (deadline > now_) now_ = deadline;
    return true;
  }
  void advance(std::chrono::seconds by) { now_ += by; }
  std::chrono::seconds since_start() const {
    // The fake clock starts at the zero time_point, so this is the time since the poller began.
    return std::chrono::duration_cast<std::chrono::seconds>(now_ - time_point{});
  }

 private:
  time_point now_{};
  int ticks_left_;
};

// With a period of 180 s, the polls start at 180 and 360. The second poll ends at 760, so the
// ticks at 540 and 720 run at 760 and 761. After that the schedule is back on track with 900 and
// 1080.
TEST(PollerTest, PollsAtAFixedRateAndCatchesUpAfterASlowPoll) {
  FakeClock clock(6);
  std::vector<int64_t> starts;
  // The second poll takes 400 s: the ticks at 360 and 540 fall due meanwhile and run at once.
  const std::vector<std::chrono::seconds> durations{1s, 400s, 1s, 1s, 1s, 1s};
  run_poller(clock, 180s, [&] {
    starts.push_back(clock.since_start().count());
    clock.advance(durations[starts.size() - 1]);
  });
  EXPECT_EQ(starts, (std::vector<int64_t>{180, 360, 760, 761, 900, 1080}));
}

TEST(StripeTest, CallsSendTheExactForms) {
  TempDir dir;
  FakeStripeEvents stripe;
  // The trailing slash is dropped from the stored base URL.
  PaymentService service(dir / "p", stripe.server.base_url() + "/");
  EXPECT_EQ(service.api_base(), stripe.server.base_url());
  stripe.answer_with([](const RecordedRequest& r) {
    if (r.target == "/v1/prices")
      return FakeHttpServer::reply(200, "application/json", R"({"id": "price_1"})");
    return FakeHttpServer::reply(200, "application/json", R"({"id": "plink_1", "url": "https://buy/x"})");
  });
  EXPECT_EQ(
      stripe::create_price(service, kPollerKey, "gbp", 1250, "Invoice INV-7 \xE2\x80\x94 Tiles & grout"),
      "price_1");
  const stripe::CreatedLink link =
      stripe::create_payment_link(service, kPollerKey, "price_1", "INV-7", "Ann O'Neil");
  EXPECT_EQ(link.url, "https://buy/x");
  EXPECT_EQ(link.id, "plink_1");
  // With no customer name, the metadata[customer_name] field is left out of the body.
  stripe::create_payment_link(service, kPollerKey, "price_1", "INV-8", std::nullopt);

  const auto requests = stripe.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(*r.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(*r.header("authorization"), std::string("Bearer ") + kPollerKey);
  }
  // Encoded as a browser encodes a form (spaces as '+', brackets and UTF-8 percent-encoded).
  EXPECT_EQ(requests[0].body,
            "currency=gbp&unit_amount=1250&product_data%5Bname%5D=Invoice+INV-7+%E2%80%94+Tiles+%26+grout");
  EXPECT_EQ(requests[1].body,
            "line_items%5B0%5D%5Bprice%5D=price_1&line_items%5B0%5D%5Bquantity%5D=1&"
            "metadata%5Binvoice_number%5D=INV-7&metadata%5Bcustomer_name%5D=Ann+O%27Neil");
  EXPECT_EQ(requests[2].body,
            "line_items%5B0%5D%5Bprice%5D=price_1&line_items%5B0%5D%5Bquantity%5D=1&"
            "metadata%5Binvoice_number%5D=INV-8");

  // For the link call, a reply with a numeric id and no url is reported as a missing url. Non-2xx
  // replies, the 302 included, all give the status failure.
  struct Case {
    std::string reply;
    int status;
    std::string price_error, link_error;
  } cases[] = {
      {R"({"url": "u"})", 200, "Stripe price response missing id", "Stripe payment link response missing id"},
      {R"({"id": 5})", 200, "Stripe price response missing id", "Stripe payment link response missing url"},
      {R"({"error": {}})", 402,
       "Stripe request failed (402). Check your restricted key and permissions locally.",
       "Stripe request failed (402). Check your restricted key and permissions locally."},
      {"", 302, "Stripe request failed (302). Check your restricted key and permissions locally.",
       "Stripe request failed (302). Check your restricted key and permissions locally."},
  };
  for (const auto& c : cases) {
    stripe.answer_with([&c](const RecordedRequest&) {
      // Every reply carries a Location header, so the 302 case shows that the redirect is reported
      // as a failure rather than followed.
      return FakeHttpServer::reply(c.status, "application/json", c.reply,
                                   {{"Location", "https://elsewhere/"}});
    });
    EXPECT_EQ(message_of([&] { stripe::create_price(service, kPollerKey, "gbp", 1, "d"); }), c.price_error)
        << c.reply;
    EXPECT_EQ(message_of([&] { stripe::create_payment_link(service, kPollerKey, "p", "I", std::nullopt); }),
              c.link_error)
        << c.reply;
  }
}

}  // namespace
}  // namespace companion::payments
