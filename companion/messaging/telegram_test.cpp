/*
 * Tests the Telegram routes against a local fake HTTP server: which requests reach the service and
 * what each caller gets back. Each test builds a Fixture whose server answers through a
 * replaceable reply function, and an adapter pointed at that server. Route results are flattened
 * to "ok", "error" or "not mine" strings. Other tests check status mapping, health payloads, draft
 * attachments, and a race where a workspace folder keeps being swapped for a link.
 */
#include "companion/messaging/telegram.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/error.h"
#include "common/json.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/temp_dir.h"
#include "companion/testing/link_flipper.h"

namespace companion::telegram {
namespace {

namespace fs = std::filesystem;
using common::test::FakeHttpServer;
using common::test::RecordedRequest;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

// The server runs in the background for the fixture's lifetime and records each request it
// receives.
struct Fixture {
  TempDir dir;
  // The lambda reads reply_to when a request arrives, not at construction, so a test can replace
  // reply_to between calls.
  FakeHttpServer telegram{[this](const RecordedRequest& r) { return reply_to(r); }};
  // By default every request gets a 200 JSON answer of {"ok":true}.
  std::function<std::string(const RecordedRequest&)> reply_to = [](const RecordedRequest&) {
    return FakeHttpServer::reply(200, "application/json", R"({"ok":true})");
  };
  // The added "//" checks that the adapter strips trailing slashes from its base.
  TelegramAdapter telegram_adapter{telegram.base_url() + "//"};
  // The workspace root must exist before attachment lookups resolve against it.
  Fixture() { fs::create_directories(dir / "ws"); }
  fs::path root() const { return dir / "ws"; }
};

/// "ok <json>", "error <message>" or "not mine".
std::string answer(const Fixture& f, const std::string& method, const std::string& path,
                   const json& body = nullptr) {
  try {
    RouteOutcome outcome = handle(f.telegram_adapter, f.root(), method, path, body);
    // An empty outcome means the path belongs to another handler.
    return outcome ? "ok " + common::json_text(*outcome) : "not mine";
  } catch (const common::Error& e) {
    return "error " + e.message();
  }
}

// Each case checks both the answer and whether exactly one request reached the service.
TEST(TelegramTest, TelegramRoutesForwardOrRefuse) {
  Fixture f;
  struct Case {
    std::string method, path;
    std::string expected;   // the answer
    // An empty string means the route must fail or decline before any network call.
    std::string forwarded;  // "METHOD target" the service saw, or "" for none
  } cases[] = {
      {"GET", "/api/telegram/contacts", R"(ok {"ok":true})", "GET /contacts"},
      {"GET", "/api/telegram/chat/123", R"(ok {"ok":true})", "GET /chat/123"},
      {"GET", "/api/telegram/chat//api/telegram/chat/77", R"(ok {"ok":true})", "GET /chat/77"},
      {"GET", "/api/telegram/chat/", "error Telegram person id must be numeric", ""},
      {"GET", "/api/telegram/chat/12a", "error Telegram person id must be numeric", ""},
      {"GET", "/api/telegram/chat/" + std::string(21, '1'), "error Telegram person id must be numeric", ""},
      {"POST", "/api/telegram/drafts/42/send/send", R"(ok {"ok":true})", "POST /drafts/42/send"},
      {"POST", "/api/telegram/drafts//send", "error Invalid draft ID", ""},
      {"POST", "/api/telegram/drafts/a/b/send", "error Invalid draft ID", ""},
      {"POST", "/api/telegram/logout", R"(ok {"ok":true})", "POST /logout"},
      {"GET", "/api/telegram", "error Telegram operation not allowed: GET /api/telegram", ""},
      {"GET", "/api/telegram/app-env", "error Telegram operation not allowed: GET /api/telegram/app-env", ""},
      {"POST", "/api/telegram/status", "error Telegram operation not allowed: POST /api/telegram/status", ""},
      {"GET", "/api/telegramx", "not mine", ""},
  };
  for (const auto& c : cases) {
    // Requests are counted before and after each case, because the server's record accumulates
    // over the whole test.
    size_t before = f.telegram.requests().size();
    EXPECT_EQ(answer(f, c.method, c.path), c.expected) << c.method << " " << c.path;
    auto requests = f.telegram.requests();
    if (c.forwarded.empty()) {
      EXPECT_EQ(requests.size(), before) << c.path;
    } else {
      // ASSERT stops the test before back() is read when no request was recorded.
      ASSERT_EQ(requests.size(), before + 1) << c.path;
      EXPECT_EQ(requests.back().method + " " + requests.back().target, c.forwarded);
    }
  }
  // Bodies go as JSON for login and app-env, and not at all for logout.
  answer(f, "POST", "/api/telegram/login", json{{"phone", "+44"}});
  EXPECT_EQ(f.telegram.requests().back().body, R"({"phone":"+44"})");
  EXPECT_EQ(*f.telegram.requests().back().header("content-type"), "application/json");
  answer(f, "POST", "/api/telegram/app-env");
  // With no body given, app-env still sends the JSON null as text.
  EXPECT_EQ(f.telegram.requests().back().body, "null");
}

TEST(TelegramTest, TelegramServiceAnswers) {
  Fixture f;
  struct Case {
    std::string reply;
    std::string expected;
  } cases[] = {
      {FakeHttpServer::reply(204, "", ""), R"(ok {"status":204})"},
      {FakeHttpServer::reply(200, "text/plain", "hello"), R"(ok {"status":200})"},
      {FakeHttpServer::reply(500, "application/json", R"({"error":"boom"})"),
       R"(error Telegram service error (500 Internal Server Error): {"error":"boom"})"},
      {FakeHttpServer::reply(500, "text/plain", "boom"),
       R"(error Telegram service error (500 Internal Server Error): {"status":500})"},
      {FakeHttpServer::reply(302, "", "", {{"Location", "http://elsewhere/"}}),
       R"(error Telegram service error (302 Found): {"status":302})"},
  };
  for (const auto& c : cases) {
    // Capturing c by reference works because each call finishes inside its own loop step.
    f.reply_to = [&](const RecordedRequest&) { return c.reply; };
    EXPECT_EQ(answer(f, "GET", "/api/telegram/teams"), c.expected);
  }
  // status() must report every outcome as an object, never as an exception.
  struct Health {
    std::string reply;
    json expected;
  } health[] = {
      {FakeHttpServer::reply(200, "application/json", R"({"authorized":true})"),
       json{{"authorized", true}, {"connected", true}}},
      {FakeHttpServer::reply(200, "application/json", R"({"connected":false})"), json{{"connected", false}}},
      {FakeHttpServer::reply(503, "application/json", "{}"),
       json{{"authorized", false}, {"connected", false}, {"error", "Telegram service status 503"}}},
      {FakeHttpServer::reply(200, "text/plain", "up"),
       json{{"authorized", false}, {"connected", false}, {"error", "Invalid health payload"}}},
  };
  for (const auto& h : health) {
    f.reply_to = [&](const RecordedRequest&) { return h.reply; };
    EXPECT_EQ(handle(f.telegram_adapter, f.root(), "GET", "/api/telegram/status", nullptr), h.expected);
  }
  // The base ended in "//", yet the service saw a single-slash path.
  EXPECT_EQ(f.telegram.requests().back().target, "/health");  // trailing slashes of the base are dropped

  // An adapter with no base still reports status, but forward refuses to send anything.
  TelegramAdapter none(std::nullopt);
  EXPECT_EQ(none.status()["reason"], "Telegram endpoint not configured for profile");
  EXPECT_THROW(none.forward("GET", "/contacts", nullptr), common::Error);
  // The test expects nothing to answer at this loopback port, so both calls take their
  // transport-failure paths.
  TelegramAdapter nobody("http://127.0.0.1:9");
  EXPECT_EQ(nobody.status()["error"].get<std::string>().rfind("Telegram service unreachable: ", 0), 0u);
  try {
    nobody.forward("GET", "/contacts", nullptr);
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "Request to Telegram service at /contacts failed");
    // The chain holds the wrapping message and the transport error beneath it.
    EXPECT_EQ(e.chain().size(), 2u);
  }
}

TEST(TelegramTest, DraftAttachments) {
  Fixture f;
  write_text(f.dir / "ws/docs/a.txt", "hello");
  // Exactly the 20 MB limit must be accepted.
  write_text(f.dir / "ws/big.bin", std::string(20 * 1024 * 1024, 'x'));
  fs::create_directories(f.dir / "ws/folder");
  struct Case {
    json body;
    std::string expected;
  } cases[] = {
      {json{{"text", "hi"}}, R"({"text":"hi"})"},
      {json{{"workspace_file", "docs/a.txt"}, {"file_name", "old"}, {"to", 5}},
       R"({"file_b64":"aGVsbG8=","file_name":"a.txt","to":5})"},
      {json{{"workspace_file", "folder"}}, "Only a file can be sent."},
      {json{{"workspace_file", "big.bin"}}, "20971520"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      json out = attach_workspace_file(f.root(), c.body);
      // For the big file, only the decoded length is compared, not the 20 MB of text.
      got = c.expected == "20971520"
                ? std::to_string(common::base64_decode(out["file_b64"].get<std::string>())->size())
                : common::json_text(out);
    } catch (const common::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.body.dump();
  }
  // One byte over the limit must be refused.
  write_text(f.dir / "ws/big.bin", std::string(20 * 1024 * 1024 + 1, 'x'));
  EXPECT_THROW(attach_workspace_file(f.root(), json{{"workspace_file", "big.bin"}}), common::Error);
  // A path leaving the workspace must be refused before any file is opened.
  EXPECT_THROW(attach_workspace_file(f.root(), json{{"workspace_file", "../outside"}}), common::Error);
}

// While the flipper keeps swapping "sub" with a link to the outside folder, each attempt must
// either send the inside file or fail. It must never send the outside one.
TEST(TelegramTest, AFolderSwappedForALinkNeverAttachesAFileFromOutside) {
  Fixture f;
  write_text(f.dir / "outside/a.txt", "secret");
  write_text(f.dir / "ws/sub/a.txt", "inside");
  // The link target is relative to ws, so it names dir/outside, which holds "secret".
  fs::create_directory_symlink("../outside", f.dir / "ws/.flip");
  test::LinkFlipper flipper(f.dir / "ws/sub", f.dir / "ws/.flip");
  size_t attached = test::attempts_through(2000, [&] {
    try {
      json out = attach_workspace_file(f.root(), json{{"workspace_file", "sub/a.txt"}});
      // A successful attach must hold the inside text even while the swap is in progress.
      EXPECT_EQ(common::base64_decode(out["file_b64"].get<std::string>()), "inside");
      return true;
    } catch (const common::Error&) {
      return false;  // a refusal is fine while the folder is a link
    }
  });
  // At least one attempt must succeed, so refusals alone do not pass the test.
  EXPECT_GT(attached, 0u);
}

}  // namespace
}  // namespace companion::telegram
