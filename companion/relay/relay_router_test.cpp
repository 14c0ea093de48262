#include "companion/relay/relay_router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/error.h"
#include "common/json.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/temp_dir.h"

namespace companion::relay {
namespace {

namespace fs = std::filesystem;
using common::test::FakeHttpServer;
using common::test::RecordedRequest;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

std::string answer(const RequestContext& context, const json& frame) {
  try {
    return "ok " + common::json_text(command(context, frame));
  } catch (const common::Error& e) {
    return "error " + e.message();
  }
}

json rpc(const std::string& method, const std::string& path, const json& body = nullptr) {
  json frame{{"id", "1"}, {"type", "rpc"}, {"method", method}, {"path", path}};
  if (!body.is_null()) frame["body"] = body;
  return frame;
}

struct Fixture {
  TempDir dir;
  FakeHttpServer telegram{[this](const RecordedRequest& r) { return reply_to(r); }};
  std::function<std::string(const RecordedRequest&)> reply_to = [](const RecordedRequest&) {
    return FakeHttpServer::reply(200, "application/json", R"({"ok":true})");
  };
  RequestContext context{terminals::VorndManager(dir / "ws", "label", "/nonexistent/vornd"), dir / "ws",
                         TelegramAdapter(telegram.base_url() + "//")};
  Fixture() { fs::create_directories(dir / "ws"); }
};

TEST(RouterTest, TelegramRoutesForwardOrRefuse) {
  Fixture f;
  struct Case {
    std::string method, path;
    std::string expected;   // the answer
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
      {"GET", "/api/telegramx", "error Device operation not allowed", ""},
  };
  for (const auto& c : cases) {
    size_t before = f.telegram.requests().size();
    EXPECT_EQ(answer(f.context, rpc(c.method, c.path)), c.expected) << c.method << " " << c.path;
    auto requests = f.telegram.requests();
    if (c.forwarded.empty()) {
      EXPECT_EQ(requests.size(), before) << c.path;
    } else {
      ASSERT_EQ(requests.size(), before + 1) << c.path;
      EXPECT_EQ(requests.back().method + " " + requests.back().target, c.forwarded);
    }
  }
  // Bodies go as JSON for login and app-env, and not at all for logout.
  answer(f.context, rpc("POST", "/api/telegram/login", json{{"phone", "+44"}}));
  EXPECT_EQ(f.telegram.requests().back().body, R"({"phone":"+44"})");
  EXPECT_EQ(*f.telegram.requests().back().header("content-type"), "application/json");
  answer(f.context, rpc("POST", "/api/telegram/app-env"));
  EXPECT_EQ(f.telegram.requests().back().body, "null");
}

TEST(RouterTest, TelegramServiceAnswers) {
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
    f.reply_to = [&](const RecordedRequest&) { return c.reply; };
    EXPECT_EQ(answer(f.context, rpc("GET", "/api/telegram/teams")), c.expected);
  }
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
    EXPECT_EQ(command(f.context, rpc("GET", "/api/telegram/status")), h.expected);
  }
  EXPECT_EQ(f.telegram.requests().back().target, "/health");  // trailing slashes of the base are dropped

  TelegramAdapter none(std::nullopt);
  EXPECT_EQ(none.status()["reason"], "Telegram endpoint not configured for profile");
  EXPECT_THROW(none.forward("GET", "/contacts", nullptr), common::Error);
  TelegramAdapter nobody("http://127.0.0.1:9");
  EXPECT_EQ(nobody.status()["error"].get<std::string>().rfind("Telegram service unreachable: ", 0), 0u);
  try {
    nobody.forward("GET", "/contacts", nullptr);
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "Request to Telegram service at /contacts failed");
    EXPECT_EQ(e.chain().size(), 2u);
  }
}

TEST(RouterTest, DraftAttachments) {
  Fixture f;
  write_text(f.dir / "ws/docs/a.txt", "hello");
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
      json out = attach_workspace_file(f.context.root, c.body);
      got = c.expected == "20971520"
                ? std::to_string(common::base64_decode(out["file_b64"].get<std::string>())->size())
                : common::json_text(out);
    } catch (const common::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.body.dump();
  }
  write_text(f.dir / "ws/big.bin", std::string(20 * 1024 * 1024 + 1, 'x'));
  EXPECT_THROW(attach_workspace_file(f.context.root, json{{"workspace_file", "big.bin"}}), common::Error);
  EXPECT_THROW(attach_workspace_file(f.context.root, json{{"workspace_file", "../outside"}}), common::Error);
}

TEST(RouterTest, ChainOrderAndWorkspaceRoutes) {
  Fixture f;
  write_text(f.dir / "ws/docs/a b/note.txt", "n");
  struct Case {
    json frame;
    std::string expected;
  } cases[] = {
      {json{{"id", "1"}, {"type", "rpc"}, {"path", "/"}}, "error Method required"},
      {json{{"id", "1"}, {"type", "rpc"}, {"method", "GET"}, {"path", 5}}, "error Path required"},
      {rpc("get", "/api/files"), "error Device operation not allowed"},
      {rpc("GET", "api/files"), "error Device operation not allowed"},
      {rpc("GET", "/api/terminals/right%3Apty%3A2/start"), "error Method not allowed"},
      {rpc("POST", "/api/terminals/right%3Apty%3A2/restart"), "error Device operation not allowed"},
      {rpc("POST", "/api/terminals/ai%3aleft%3a1/start"), "error Device operation not allowed"},
      {rpc("POST", "/api/terminals/ai%3Aleft%3A1/start", json{{"cols", 501}}), "error Invalid terminal size"},
      {rpc("POST", "/api/terminals/ai%3Aleft%3A1/start", json{{"rows", 0}}), "error Invalid terminal size"},
      {rpc("PUT", "/api/files", json{{"content", "x"}}), "error File path required"},
      {rpc("PUT", "/api/files", json{{"path", "n.txt"}}), "error Content required"},
      {rpc("PUT", "/api/files?x=1", json{{"path", "n.txt"}, {"content", "x"}}),
       "error Device operation not allowed"},
      // Video and preview routes sit in the chain before the plain file routes.
      {rpc("GET", "/api/files/video/status?path=docs%2Fa+b%2Fnote.txt"), R"(ok {"state":"idle"})"},
      {rpc("POST", "/api/files/video/edit", json{{"path", "docs/a b/note.txt"}, {"op", "Trim"}}),
       "error unknown video operation"},
      {rpc("POST", "/api/files/preview", json{{"path", "docs/a b/note.txt"}}),
       "error No preview for this file type yet."},
      {rpc("GET", "/api/files/table?path=docs%2Fa+b%2Fnote.txt"), "error Not a spreadsheet."},
      {rpc("GET", "/api/files/preview"), "error Device operation not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(f.context, c.frame), c.expected) << c.frame.dump();

  json listed = command(f.context, rpc("GET", "/api/files?path=docs%2Fa+b"));
  EXPECT_NE(common::json_text(listed).find("note.txt"), std::string::npos) << listed.dump();
  EXPECT_NE(common::json_text(command(f.context, rpc("GET", "/api/files"))).find("docs"), std::string::npos);
  // overwrite given as the text "true" is not an overwrite.
  command(f.context, rpc("PUT", "/api/files", json{{"path", "w.txt"}, {"content", "one"}}));
  EXPECT_EQ(answer(f.context, rpc("PUT", "/api/files",
                                  json{{"path", "w.txt"}, {"content", "two"}, {"overwrite", "true"}}))
                .substr(0, 5),
            "error");
  command(f.context,
          rpc("PUT", "/api/files", json{{"path", "w.txt"}, {"content", "two"}, {"overwrite", true}}));
  EXPECT_EQ(command(f.context, rpc("GET", "/api/files/read?path=w.txt"))["content"], "two");
}

TEST(RouterTest, StationPathsAndToolStatus) {
  struct Case {
    const char* path;
    std::optional<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"/api/terminals/ai%3Aleft%3A1/start", std::make_pair("ai:left:1", "start")},
      {"/api/terminals/right:pty:4/stop", std::make_pair("right:pty:4", "stop")},
      {"/api/terminals/ai%3Aleft%3A5/start", std::nullopt},
      {"/api/terminals/ai%3aleft%3a1/start", std::nullopt},
      {"/api/terminals/ai%3Aleft%3A1/start/x", std::nullopt},
      {"api/terminals/ai%3Aleft%3A1/start", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(station_path(c.path), c.expected) << c.path;

  TempDir dir;
  ScopedEnv home("HOME", (dir / "home").c_str());
  ScopedEnv state("XDG_STATE_HOME", "relative");
  const fs::path file = dir / "home/.local/state/quarn-companion/tools-status.json";
  struct Status {
    std::string text;
    json expected;
  } statuses[] = {
      {R"({"ffmpeg":"ok"})", json{{"ffmpeg", "ok"}}},
      {"[1]", json::object()},
      {"{bad", json::object()},
      {"{\"a\":\"" + std::string(65530, 'x') + "\"}", json::object()},
  };
  EXPECT_EQ(tools_status(), json::object());  // absent
  for (const auto& s : statuses) {
    write_text(file, s.text);
    EXPECT_EQ(tools_status(), s.expected) << s.text.substr(0, 20);
  }
}

}  // namespace
}  // namespace companion::relay
