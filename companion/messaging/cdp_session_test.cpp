/*
 * Tests the checks that decide which DevTools browser and page the WhatsApp bridge will use: the
 * page URL filter, the DevToolsActivePort parser, the browser identity check and open_cdp's target
 * search. FakeDevTools answers /json/version and /json/list from fields a test changes between
 * cases, so one server backs every case of a test. Errors are compared by message through
 * message_of, which gives "(no error)" when the call returns.
 */
#include "companion/messaging/cdp_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/testing/error_message.h"
#include "common/testing/fake_http_server.h"

namespace companion::whatsapp_web {
namespace {

using common::test::FakeHttpServer;
using common::test::message_of;
using common::test::RecordedRequest;
using nlohmann::json;

// Only https, that exact host in any letter case, and no port or port 443 pass; a longer host that
// merely begins with it, a user name or password, plain http, or a non-URL all fail.
TEST(CdpSessionTest, OnlyTheWhatsAppWebOriginIsATarget) {
  struct Case {
    const char* url;
    bool valid;
  } cases[] = {
      {"https://web.whatsapp.com/", true},
      {"https://web.whatsapp.com/send?phone=1#x", true},
      {"https://web.whatsapp.com:443/", true},
      {"https://WEB.WhatsApp.com/", true},
      {"https://web.whatsapp.com:8443/", false},
      {"https://user@web.whatsapp.com/", false},
      {"https://:secret@web.whatsapp.com/", false},
      {"http://web.whatsapp.com/", false},
      {"https://web.whatsapp.com.evil.example/", false},
      {"https://whatsapp.com/", false},
      {"about:blank", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_whatsapp_target(c.url), c.valid) << c.url;
}

// The first line must be a decimal port from 1 to 65535, with an optional leading '+' but no space
// or '-', and CRLF endings are accepted. The second line must begin "/devtools/browser/" and be 18
// to 100 bytes: the 18-byte prefix plus 82 'a' makes 100 and is read, plus 83 makes 101 and is
// refused.
TEST(CdpSessionTest, ReadsDevToolsActivePort) {
  const std::string path = "/devtools/browser/0123456789abcdef";
  struct Case {
    std::string text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"9222\n" + path + "\n", 9222},
      {"+9222\r\n" + path + "\r\n", 9222},
      {"65535\n" + path, 65535},
      {"0\n" + path, std::nullopt},
      {"+\n" + path, std::nullopt},
      {"-5\n" + path, std::nullopt},
      {" 9222\n" + path, std::nullopt},
      {"65536\n" + path, std::nullopt},
      {"9222\n/devtools/browser", std::nullopt},                          // 17 bytes
      {"9222\n/devtools/browser/", 9222},                                 // 18 bytes
      {"9222\n/devtools/browser/" + std::string(82, 'a'), 9222},          // 100 bytes
      {"9222\n/devtools/browser/" + std::string(83, 'a'), std::nullopt},  // 101 bytes
      {"9222\n/devtools/page/0123456789abcdef", std::nullopt},
      {"9222", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_active_port(c.text);
    // Only the port half of the pair is compared here.
    EXPECT_EQ(parsed ? std::optional<uint16_t>(parsed->first) : std::nullopt, c.port) << c.text;
  }
}

/// A stand-in DevTools HTTP endpoint whose version and target list a test sets.
struct FakeDevTools {
  std::string version_url;
  json targets = json::array();
  // The handler reads version_url and targets at request time, so a case that changes them takes
  // effect without a new server.
  FakeHttpServer server{[this](const RecordedRequest& r) {
    if (r.target == "/json/version")
      return FakeHttpServer::reply(200, "application/json",
                                   json{{"webSocketDebuggerUrl", version_url}}.dump());
    if (r.target == "/json/list") return FakeHttpServer::reply(200, "application/json", targets.dump());
    return FakeHttpServer::reply(404, "text/plain", "");
  }};
  // This path matches the URL same_browser sets, so the identity check passes until a test changes
  // version_url.
  TcpEndpoint endpoint() const { return TcpEndpoint{"test", "/devtools/browser/abc-123", server.port()}; }
  void same_browser() {
    version_url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/browser/abc-123";
  }
};

TEST(CdpSessionTest, TheBrowserMustBeTheOneThatWroteTheFile) {
  FakeDevTools devtools;
  devtools.same_browser();
  EXPECT_EQ(message_of([&] { verify_browser_guid(devtools.server.port(), "/devtools/browser/abc-123"); }),
            "(no error)");
  for (const std::string& other :
       {std::string("ws://127.0.0.1:1/devtools/browser/abc-123"),
        std::string("ws://localhost:") + std::to_string(devtools.server.port()) + "/devtools/browser/abc-123",
        std::string("")}) {
    devtools.version_url = other;
    EXPECT_EQ(message_of([&] { verify_browser_guid(devtools.server.port(), "/devtools/browser/abc-123"); }),
              "CDP browser GUID changed; refusing endpoint")
        << other;
  }
}

TEST(CdpSessionTest, OpeningTheTabChecksTargetsAndTheirAddresses) {
  FakeDevTools devtools;
  devtools.same_browser();
  auto page = [](const std::string& url, const json& ws) {
    json target{{"type", "page"}, {"url", url}};
    // A null ws leaves the member out, so a missing member and the number 7 both reach "Target has
    // no webSocketDebuggerUrl".
    if (!ws.is_null()) target["webSocketDebuggerUrl"] = ws;
    return target;
  };
  struct Case {
    json targets;
    std::string message;
  } cases[] = {
      {json::array(), "No browser page target found"},
      {json{page("https://example.com/", "ws://127.0.0.1:1/devtools/page/A")},
       "No browser page target found"},
      {json{page("https://web.whatsapp.com:8443/", "ws://127.0.0.1:1/devtools/page/A")},
       "No browser page target found"},
      {json{{{"type", "service_worker"}, {"url", "https://web.whatsapp.com/sw.js"}}},
       "No browser page target found"},
      {json{page("https://web.whatsapp.com/", nullptr)}, "Target has no webSocketDebuggerUrl"},
      {json{page("https://web.whatsapp.com/", 7)}, "Target has no webSocketDebuggerUrl"},
      {json{page("https://web.whatsapp.com/", "ws://localhost:1/devtools/page/A")}, "Untrusted CDP endpoint"},
      {json{page("https://web.whatsapp.com/", "wss://127.0.0.1:1/devtools/page/A")},
       "Untrusted CDP endpoint"},
      {json{page("https://web.whatsapp.com/", "ws://127.0.0.1:1/devtools/page/A?x=1")},
       "Untrusted CDP endpoint"},
      {json{page("https://web.whatsapp.com/", "ws://127.0.0.1:1/devtools/page/A#x")},
       "Untrusted CDP endpoint"},
      {json{page("https://web.whatsapp.com/", "ws://u:p@127.0.0.1:1/devtools/page/A")},
       "Untrusted CDP endpoint"},
  };
  for (const auto& c : cases) {
    devtools.targets = c.targets;
    EXPECT_EQ(message_of([&] { open_cdp(devtools.endpoint()); }), c.message) << c.targets.dump();
  }
  // The identity check comes first: a browser that changed is refused before its targets are read.
  devtools.version_url = "ws://127.0.0.1:1/devtools/browser/other";
  // Empty targets would otherwise give "No browser page target found", so getting the GUID message
  // shows which check runs first.
  devtools.targets = json::array();
  EXPECT_EQ(message_of([&] { open_cdp(devtools.endpoint()); }),
            "CDP browser GUID changed; refusing endpoint");
}

}  // namespace
}  // namespace companion::whatsapp_web
