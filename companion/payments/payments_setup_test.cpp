/*
 * Tests the key form over real loopback sockets. The request check and the security headers are
 * tested as plain functions. The other tests use forms started by start_form with a recording
 * opener and a fake Stripe whose answers can be held back. raw sends hand-made HTTP and parses the
 * reply, RunningForm reads the form's address from the forwarding page as a browser would, and
 * FakeStripe counts and gates key checks. The cases cover refusals and their order, one save at a
 * time, closing after a save, running out, replacement by a newer start, and bounded threads under
 * many idle connections.
 */
#include "companion/payments/payments_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/loopback_port.h"
#include "common/testing/scripted_server.h"
#include "common/testing/temp_dir.h"
#include "common/unique_fd.h"
#include "companion/payments/payment_service.h"

namespace companion::payments_setup {
namespace {

namespace fs = std::filesystem;
using common::test::FakeHttpServer;
using common::test::RecordedRequest;
using common::test::TempDir;
using nlohmann::json;
using payments::PaymentService;
using namespace std::chrono_literals;

constexpr const char* kAcceptedKey = "rk_test_51Good0123456789abcdef";
// The token is 64 hex digits, the shape of a real secret path. The tokens of 'b' and '0' used
// below differ from it.
const std::string kToken(64, 'a');
const std::string kGoodBody = std::string(R"({"key": ")") + kAcceptedKey + "\"}";

TEST(PaymentsSetupTest, RequestCheck) {
  Form form("127.0.0.1:4567", "/" + kToken, nullptr);
  const std::string path = "/" + kToken;
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    bool get, post;  // permitted without and with a required Origin
  } cases[] = {
      {"host only", path, {{"host", "127.0.0.1:4567"}}, true, false},
      {"own origin", path, {{"host", "127.0.0.1:4567"}, {"origin", "http://127.0.0.1:4567"}}, true, true},
      {"other port", path, {{"host", "127.0.0.1:4567"}, {"origin", "http://127.0.0.1:4568"}}, false, false},
      {"origin https",
       path,
       {{"host", "127.0.0.1:4567"}, {"origin", "https://127.0.0.1:4567"}},
       false,
       false},
      {"origin null", path, {{"host", "127.0.0.1:4567"}, {"origin", "null"}}, false, false},
      {"origin not printable",
       path,
       {{"host", "127.0.0.1:4567"}, {"origin", "http://127.0.0.1:4567\x01"}},
       true,
       false},
      {"host by name", path, {{"host", "localhost:4567"}}, false, false},
      {"no host", path, {}, false, false},
      {"host not printable", path, {{"host", "127.0.0.1:4567\x7f"}}, false, false},
      {"query", path + "?x=1", {{"host", "127.0.0.1:4567"}}, false, false},
      {"bare question mark", path + "?", {{"host", "127.0.0.1:4567"}}, false, false},
      {"other token", "/" + std::string(64, 'b'), {{"host", "127.0.0.1:4567"}}, false, false},
      {"token prefix", path.substr(0, 60), {{"host", "127.0.0.1:4567"}}, false, false},
  };
  // Each case runs both ways. 'host only' passes GET but fails POST because no Origin is present,
  // and 'origin not printable' does the same, since such an Origin counts as missing.
  for (const auto& c : cases) {
    EXPECT_EQ(permitted(c.headers, c.target, form, false), c.get) << c.name;
    EXPECT_EQ(permitted(c.headers, c.target, form, true), c.post) << c.name;
  }
}

TEST(PaymentsSetupTest, SecurityHeadersReplaceTheirNamesakes) {
  // 'Cache-Control' differs from the security header only in case, so it is dropped. content-type
  // stays first, and the four security headers follow in a fixed order with the nonce in
  // script-src.
  Response r =
      headers(Response{200, {{"Cache-Control", "max-age=60"}, {"content-type", "text/html"}}, "x"}, "n0");
  EXPECT_EQ(r.headers,
            (Headers{{"content-type", "text/html"},
                     {"cache-control", "no-store"},
                     {"referrer-policy", "no-referrer"},
                     {"x-content-type-options", "nosniff"},
                     {"content-security-policy",
                      "default-src 'none'; script-src 'nonce-n0'; connect-src 'self'; style-src "
                      "'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"}}));
}

/// What came back for one raw request.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    // A sentinel rather than an empty string, so a header sent with an empty value is not mistaken
    // for a missing one.
    return "(none)";
  }
};

/// Sends `bytes` to 127.0.0.1:`port` and reads the reply until the server closes.
Reply raw(uint16_t port, const std::string& bytes) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Status -1 marks a refused connection, which the tests use to show that nobody listens any
  // more.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return Reply{-1, {}, ""};
  // A 10 s receive limit keeps read_all from hanging on a server that never closes.
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  common::write_all(fd.get(), bytes);
  // Reads at most 1 MiB. On a failed read the text is empty, and the reply keeps status 0.
  std::string text = common::read_all(fd.get(), 1 << 20).value_or("");
  Reply reply;
  const size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  reply.body = text.substr(head_end + 4);
  std::istringstream head(text.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // Takes characters 9 to 11 of the status line, so "HTTP/1.1 403 Forbidden" gives 403.
  reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are lower-cased to match Headers. The value starts two characters after the colon,
    // which skips ": ".
    reply.headers.emplace_back(name, line.substr(colon + 2));
  }
  return reply;
}

/// A fake Stripe that accepts only kAcceptedKey; a test may hold its answer back.
struct FakeStripe {
  std::mutex mutex;
  std::condition_variable arrived;
  int requests = 0;
  // Starts as an already kept promise, so answers go out at once until hold_answers is called.
  std::shared_future<void> hold = [] {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
  }();
  FakeHttpServer server{[this](const RecordedRequest& r) {
    std::shared_future<void> wait_for;
    {
      std::lock_guard lock(mutex);
      ++requests;
      wait_for = hold;
    }
    arrived.notify_all();
    wait_for.wait();
    const std::string* auth = r.header("authorization");
    if (auth != nullptr && *auth == std::string("Bearer ") + kAcceptedKey)
      return FakeHttpServer::reply(200, "application/json", R"({"data": []})");
    // Any other key gets 401, which the service reports as a refused key.
    return FakeHttpServer::reply(401, "application/json", R"({"error": {"message": "Invalid API Key"}})");
  }};
  /// Answers wait from now on until the promise is kept.
  std::promise<void> hold_answers() {
    std::promise<void> release;
    std::lock_guard lock(mutex);
    // Only requests that arrive after this swap are held, and keeping the returned promise
    // releases all of them at once.
    hold = release.get_future().share();
    return release;
  }
  void wait_requests(int n) {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return requests >= n; });
  }
};

/// A form started as the setup route starts it, with the browser replaced by a recorder.
struct RunningForm {
  // Member order matters: dir, stripe, service and page must exist before started's initializer
  // calls start_form, whose opener writes page.
  TempDir dir;
  FakeStripe stripe;
  std::shared_ptr<PaymentService> service =
      std::make_shared<PaymentService>(dir / "payments", stripe.server.base_url());
  fs::path page;
  Started started;
  uint16_t port = 0;
  std::string host, path, address;

  explicit RunningForm(const Timing& timing = {})
      : started(start_form(
            service, [this](const fs::path& p) { page = p; }, timing)) {
    // The address as the browser learns it: from the forwarding page.
    const std::string text = common::read_file(page);
    std::smatch m;
    // Group 1 is the address, 2 the host, 3 the port and 4 the secret path of 64 lower-case hex
    // digits.
    const std::regex url(R"(url=(http://(127\.0\.0\.1:(\d+))(/[0-9a-f]{64}))\")");
    EXPECT_TRUE(std::regex_search(text, m, url)) << text;
    address = m[1];
    host = m[2];
    port = static_cast<uint16_t>(std::stoi(m[3]));
    path = m[4];
  }
  // Only signals the stop. Tests that need the end wait on started.server themselves.
  ~RunningForm() { started.server.stop(); }

  Reply get(const std::string& target, const std::string& extra = "") const {
    // extra holds whole header lines, each ending in CRLF, placed before the blank line.
    return raw(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n");
  }
  Reply post(const std::string& body, const std::string& extra = "",
             const std::string& type = "application/json",
             std::optional<std::string> target = std::nullopt) const {
    // target defaults to the secret path. Content-Type is always sent, so a request without one
    // has to be built with raw.
    return raw(port, "POST " + target.value_or(path) + " HTTP/1.1\r\nHost: " + host +
                         "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n" + extra + "\r\n" + body);
  }
  std::string origin() const { return "Origin: http://" + host + "\r\n"; }
};

TEST(PaymentsSetupTest, SaveKeyRefusalsNeverCarryTheKey) {
  TempDir dir;
  FakeStripe stripe;
  // With these client options, a held answer makes the key check fail as 'Could not reach Stripe
  // API' further down.
  PaymentService service(dir / "payments", stripe.server.base_url(),
                         common::HttpClientOptions{2000ms, 300ms, true});
  const std::string refused = "rk_live_Refused0123456789";
  struct Case {
    json body;
    std::string message;
  } cases[] = {
      {json::object(), "Stripe restricted key is required"},
      {json{{"key", nullptr}}, "Stripe restricted key is required"},
      {json::array(), "Stripe restricted key is required"},
      {json{{"key", "   "}}, "Stripe key cannot be empty"},
      {json{{"key", "rk_live_0123 4567890abcdef"}}, "Stripe key must not contain spaces or newlines"},
      {json{{"key", "sk_live_0123456789abcdef"}},
       "Please use a restricted key (rk_live_...) instead of your full live secret key."},
      {json{{"key", refused}},
       "Stripe request failed (401). Check your restricted key and permissions locally."},
  };
  // Each body is refused with its own message, and none of these messages repeats the key.
  for (const auto& c : cases) {
    try {
      service.save_key(c.body);
      ADD_FAILURE() << c.body.dump();
    } catch (const common::Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.body.dump();
    }
  }
  // No answer in time: the transport's error under the key check's message.
  std::promise<void> release = stripe.hold_answers();
  try {
    service.save_key(json{{"key", refused}});
    ADD_FAILURE();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "Could not reach Stripe API");
    for (const std::string& m : e.chain()) EXPECT_EQ(m.find(refused), std::string::npos) << m;
    // The chain has two messages, the key check's and the transport's beneath it, and neither
    // contains the key.
    EXPECT_EQ(e.chain().size(), 2u);
  }
  // Released before the test ends, so the fake server's thread is not left waiting.
  release.set_value();
  EXPECT_FALSE(fs::exists(service.key_path()));
}

TEST(PaymentsSetupTest, StartWritesAPrivateForwardingPage) {
  RunningForm f;
  struct stat st {};
  ASSERT_EQ(::lstat(f.page.c_str(), &st), 0);
  // Only the owner can read or write the page that holds the secret address.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.page.parent_path(), f.service->state_dir());
  EXPECT_EQ(f.started.form->path, f.path);
  EXPECT_EQ(f.started.form->host, f.host);
  // Every start is a form of its own.
  fs::path other_page;
  Started other = start_form(f.service, [&](const fs::path& p) { other_page = p; });
  EXPECT_NE(other.form->path, f.path);
  // The test expects a fresh port, and so a different host, for the second form.
  EXPECT_NE(other.form->host, f.host);
  // One form runs at a time: the new one replaced the first, whose page and listener are gone.
  EXPECT_TRUE(f.started.server.wait(5s));
  EXPECT_FALSE(fs::exists(f.page));
  // The first form's listener is closed, so the connection fails.
  EXPECT_EQ(f.get(f.path).status, -1);
  other.server.stop();
  EXPECT_TRUE(other.server.wait(5s));
  EXPECT_FALSE(fs::exists(other_page));
}

TEST(PaymentsSetupTest, IdleConnectionsNeitherPileUpThreadsNorShutThePage) {
  RunningForm f;
  const size_t baseline = common::test::thread_count();
  std::vector<common::UniqueFd> idle;
  // 300 connections that send nothing, far more than the server keeps at once.
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(common::test::connect_to(f.port));
    ASSERT_TRUE(idle.back()) << i;
  }
  // Each idle connection came before this request, so each has been accepted (and most dropped
  // again to make room) by the time it is answered.
  EXPECT_EQ(f.get(f.path).status, 200);
  // (+ 2: a dropped connection's thread may still be on its way out.)
  EXPECT_LE(common::test::thread_count(), baseline + loopback_http::kMaxConnections + 2);
  // A connection that sends nothing is closed at its deadline, without an answer.
  RunningForm quick(Timing{300s, 2s, 200ms});
  // Timing{300s, 2s, 200ms} sets a 200 ms request limit, so an idle connection is closed long
  // before the 30 s receive limit.
  common::UniqueFd silent(common::test::connect_to(quick.port));
  timeval limit{30, 0};
  ::setsockopt(silent.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  // recv returning 0 is an orderly close with no bytes sent.
  EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0);
}

TEST(PaymentsSetupTest, ManySetupsLeaveOneFormRunning) {
  TempDir dir;
  auto service = std::make_shared<PaymentService>(dir / "payments", "http://127.0.0.1:9");
  std::vector<Started> started;
  // Each start stops the previous form, so twenty starts in a row should leave only the last one
  // running.
  for (int i = 0; i < 20; ++i) started.push_back(start_form(service, [](const fs::path&) {}));
  for (size_t i = 0; i + 1 < started.size(); ++i) EXPECT_TRUE(started[i].server.wait(5s)) << i;
  EXPECT_FALSE(started.back().server.wait(100ms));
  size_t pages = 0;
  for (const auto& entry : fs::directory_iterator(service->state_dir()))
    if (entry.path().filename().string().starts_with(".stripe-setup-")) ++pages;
  // Replaced forms removed their forwarding pages in on_end, so only the running form's page
  // remains.
  EXPECT_EQ(pages, 1u);
  started.back().server.stop();
  EXPECT_TRUE(started.back().server.wait(5s));
}

TEST(PaymentsSetupTest, PageAndRefusals) {
  RunningForm f;
  const Reply page = f.get(f.path);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  const std::string token = f.path.substr(1);
  // The nonce is the secret path without its slash, in both the policy and the script tag.
  EXPECT_NE(page.header("content-security-policy").find("script-src 'nonce-" + token + "';"),
            std::string::npos);
  EXPECT_NE(page.body.find("<script nonce=\"" + token + "\">"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Connect your Stripe \xE2\x80\x94 QUARN Companion</title>"),
            std::string::npos);
  // A matching Origin on GET is allowed too.
  EXPECT_EQ(f.get(f.path, f.origin()).status, 200);

  struct Case {
    const char* name;
    Reply reply;
    int status;
  } cases[] = {
      {"query", f.get(f.path + "?x=1"), 403},
      {"bare query", f.get(f.path + "?"), 403},
      {"host by name",
       raw(f.port, "GET " + f.path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(f.port) + "\r\n\r\n"),
       403},
      {"origin of another port", f.get(f.path, "Origin: http://127.0.0.1:1\r\n"), 403},
      {"other token", f.get("/" + std::string(64, '0')), 403},
      {"two segments", f.get(f.path + "/x"), 404},
      {"root", f.get("/"), 404},
      {"trailing slash", f.get(f.path + "/"), 404},
      {"put", raw(f.port, "PUT " + f.path + " HTTP/1.1\r\nHost: " + f.host + "\r\nContent-Length: 0\r\n\r\n"),
       405},
      {"delete elsewhere", raw(f.port, "DELETE /x/y HTTP/1.1\r\nHost: " + f.host + "\r\n\r\n"), 404},
      {"post without origin", f.post(R"({"key": "x"})"), 403},
      {"post from another origin", f.post(R"({"key": "x"})", "Origin: http://evil.example\r\n"), 403},
      {"post with a query", f.post(R"({"key": "x"})", f.origin(), "application/json", f.path + "?a"), 403},
      // The server's own answers come before the form's checks.
      {"not json", f.post("key=x", f.origin(), "application/x-www-form-urlencoded"), 415},
      {"no content type",
       raw(f.port, "POST " + f.path + " HTTP/1.1\r\nHost: " + f.host + "\r\n" + f.origin() +
                       "Content-Length: 2\r\n\r\n{}"),
       415},
      {"5000 bytes", f.post(std::string(5000, ' '), ""), 413},
      {"4097 bytes chunked",
       raw(f.port, "POST " + f.path + " HTTP/1.1\r\nHost: " + f.host + "\r\n" + f.origin() +
                       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" +
                       std::string(4097, ' ') + "\r\n0\r\n\r\n"),
       413},
      {"malformed", f.post(R"({"key": )", f.origin()), 400},
      {"empty", f.post("", f.origin()), 400},
      {"key missing", f.post(R"({"other": 1})", f.origin()), 400},
      {"key not text", f.post(R"({"key": 5})", f.origin()), 400},
      {"publishable key", f.post(R"({"key": "pk_test_0123456789abcdef"})", f.origin()), 400},
      {"full secret key", f.post(R"({"key": "sk_live_0123456789abcdef"})", f.origin()), 400},
      {"space inside", f.post(R"({"key": "rk_test_0123 456789abcdef"})", f.origin()), 400},
      {"refused by Stripe", f.post(R"({"key": "rk_test_0123456789abcdefXYZ"})", f.origin()), 400},
      {"json of another kind",
       f.post(R"({"key": "rk_test_0123456789abcdefXYZ"})", f.origin(), "application/ld+json"), 400},
  };
  // Refusals come from the server's screen first (404 path, 405 method, 415 type, 413 size), then
  // from JSON parsing (400), the request check (403) and save_key (400). So the 5000-byte body
  // without an Origin gets 413, not 403.
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name;
    // Refusals carry none of the page's headers.
    EXPECT_EQ(c.reply.header("content-security-policy"), "(none)") << c.name;
  }
  // Only the last two keys reached Stripe; nothing was stored.
  EXPECT_EQ(f.stripe.server.requests().size(), 2u);
  EXPECT_FALSE(fs::exists(f.service->key_path()));
  EXPECT_FALSE(f.started.form->done.load());
  EXPECT_EQ(f.get(f.path).status, 200);  // still open
}

TEST(PaymentsSetupTest, SavesOnceThenCloses) {
  // The form looks for its end only at start, so it stays up for the requests after the save.
  RunningForm f(Timing{300s, 1h, 30s});
  // Records a poll failure, which the save below is expected to clear from status.
  f.service->record_poll_failure(
      "Stripe request failed (401). Check your restricted key and permissions locally.");
  // The key is sent with leading spaces and a trailing newline, and the stored key is expected
  // without them.
  const Reply saved = f.post(std::string(R"({"key": "  )") + kAcceptedKey + R"(\n"})", f.origin());
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(json::parse(saved.body), (json{{"ok", true}}));
  EXPECT_EQ(saved.header("cache-control"), "no-store");
  EXPECT_NE(saved.header("content-security-policy").find("'nonce-" + f.path.substr(1) + "'"),
            std::string::npos);

  const auto requests = f.stripe.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The key is checked with a single authenticated GET before it is stored.
  EXPECT_EQ(requests[0].target, "/v1/payment_links?limit=1");
  EXPECT_EQ(*requests[0].header("authorization"), std::string("Bearer ") + kAcceptedKey);

  const std::optional<payments::StoredStripeKey> key = f.service->read_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->key, kAcceptedKey);
  // The rk_test_ prefix gives mode test, and saved_at is a UTC timestamp with optional fractional
  // seconds.
  EXPECT_EQ(key->mode, "test");
  EXPECT_TRUE(
      std::regex_match(key->saved_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));
  EXPECT_EQ(f.service->status()["last_error"], nullptr);

  // The form is done, so a second save gets 410 and the page gets 403.
  EXPECT_EQ(f.post(kGoodBody, f.origin()).status, 410);
  EXPECT_EQ(f.get(f.path).status, 403);
}

TEST(PaymentsSetupTest, ClosesWithinTwoSecondsOfTheSave) {
  RunningForm f;
  ASSERT_EQ(f.post(kGoodBody, f.origin()).status, 200);
  // The server notices the saved key on its 2 s check and goes, taking the page along.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.started.server.wait(5s));
  // Measured from after the save: the default 2 s check plus a margin.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
  EXPECT_FALSE(fs::exists(f.page));
  EXPECT_EQ(f.get(f.path).status, -1);  // nobody listens
}

TEST(PaymentsSetupTest, OfTwoSimultaneousSavesOneRuns) {
  RunningForm f;
  std::promise<void> release = f.stripe.hold_answers();
  auto first = std::async(std::launch::async, [&] { return f.post(kGoodBody, f.origin()); });
  // Stripe holds the first save's answer, so busy is still set when the second save arrives.
  f.stripe.wait_requests(1);  // the first save is with Stripe now
  EXPECT_EQ(f.post(kGoodBody, f.origin()).status, 410);
  release.set_value();
  EXPECT_EQ(first.get().status, 200);
  // The second save never reached Stripe.
  EXPECT_EQ(f.stripe.server.requests().size(), 1u);
}

TEST(PaymentsSetupTest, AnUnusedFormRunsOut) {
  // A 300 ms lifetime checked every 50 ms, so the form ends well within the 5 s wait.
  RunningForm f(Timing{300ms, 50ms, 5s});
  EXPECT_EQ(f.get(f.path).status, 200);
  EXPECT_TRUE(f.started.server.wait(5s));
  EXPECT_FALSE(fs::exists(f.page));
  EXPECT_EQ(f.get(f.path).status, -1);
  EXPECT_FALSE(fs::exists(f.service->key_path()));
}

TEST(PaymentsSetupTest, ARequestInProgressFinishesWhenTheFormStops) {
  RunningForm f;
  std::promise<void> release = f.stripe.hold_answers();
  auto save = std::async(std::launch::async, [&] { return f.post(kGoodBody, f.origin()); });
  f.stripe.wait_requests(1);
  f.started.server.stop();
  // stop closes the listener, but the server's run waits for the held save before it ends.
  EXPECT_FALSE(f.started.server.wait(100ms));  // still answering the save
  release.set_value();
  // The save in flight still succeeds after the stop.
  EXPECT_EQ(save.get().status, 200);
  EXPECT_TRUE(f.started.server.wait(5s));
}

}  // namespace
}  // namespace companion::payments_setup
