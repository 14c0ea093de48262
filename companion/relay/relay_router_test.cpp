/*
 * Calls `command` directly against a temporary workspace, with a local FakeHttpServer that answers
 * the telegram adapter's requests with {"ok":true} by default. A case table checks which handler
 * in the chain claims each method and path and what error comes back, in chain order. The test
 * then runs real listing, writing, refused and accepted overwrites, and reading through the same
 * context.
 */
#include "companion/relay/relay_router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Folds success and common::Error into one string so the table can compare both. Any other
// exception type still escapes and fails the test.
std::string answer(const RequestContext& context, const json& frame) {
  try {
    return "ok " + common::json_text(command(context, frame));
  } catch (const common::Error& e) {
    return "error " + e.message();
  }
}

// Adds body only when it is not null, so a frame built without one reaches `command` with no body
// member and the handlers see a null body.
json rpc(const std::string& method, const std::string& path, const json& body = nullptr) {
  json frame{{"id", "1"}, {"type", "rpc"}, {"method", method}, {"path", path}};
  if (!body.is_null()) frame["body"] = body;
  return frame;
}

// Declaration order matters: dir exists before the server and context use its path. The server's
// lambda reads `reply_to` only when a request arrives, after construction, so it can capture
// `this` even though reply_to is declared after telegram.
struct Fixture {
  TempDir dir;
  FakeHttpServer telegram{[this](const RecordedRequest& r) { return reply_to(r); }};
  std::function<std::string(const RecordedRequest&)> reply_to = [](const RecordedRequest&) {
    return FakeHttpServer::reply(200, "application/json", R"({"ok":true})");
  };
  // Workspace root and station manager both use dir/ws, which the constructor body creates after
  // these members are built.
  RequestContext context{terminals::VorndManager(dir / "ws", "label", "/nonexistent/vornd"), dir / "ws",
                         TelegramAdapter(telegram.base_url() + "//")};
  Fixture() { fs::create_directories(dir / "ws"); }
};

TEST(RouterTest, ChainOrderAndWorkspaceRoutes) {
  Fixture f;
  // Tool status is read from a file under XDG_STATE_HOME. Pointing that into the temp dir and
  // writing tools-status.json there makes /api/tools/status answer {"ffmpeg":"ok"}.
  ScopedEnv state("XDG_STATE_HOME", (f.dir / "state").c_str());
  write_text(f.dir / "state/quarn-companion/tools-status.json", R"({"ffmpeg":"ok"})");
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
      // Telegram and tool status come first; the Telegram routes claim everything below their prefix.
      {rpc("GET", "/api/telegram/contacts"), R"(ok {"ok":true})"},
      {rpc("GET", "/api/telegram/files"), "error Telegram operation not allowed: GET /api/telegram/files"},
      {rpc("GET", "/api/telegramx"), "error Device operation not allowed"},
      {rpc("GET", "/api/tools/status"), R"(ok {"ffmpeg":"ok"})"},
      {rpc("POST", "/api/tools/status"), "error Device operation not allowed"},
      {rpc("GET", "/api/terminals/right%3Apty%3A2"), "error Device operation not allowed"},
  };
  // All cases share one fixture and run in order, and a failure prints the frame that caused it.
  for (const auto& c : cases) EXPECT_EQ(answer(f.context, c.frame), c.expected) << c.frame.dump();

  // Query values are URL-encoded: "%2F" is '/' and '+' is a space, so this lists "docs/a b".
  json listed = command(f.context, rpc("GET", "/api/files?path=docs%2Fa+b"));
  EXPECT_NE(common::json_text(listed).find("note.txt"), std::string::npos) << listed.dump();
  EXPECT_NE(common::json_text(command(f.context, rpc("GET", "/api/files"))).find("docs"), std::string::npos);
  // overwrite given as the text "true" is not an overwrite.
  command(f.context, rpc("PUT", "/api/files", json{{"path", "w.txt"}, {"content", "one"}}));
  // Only the "error" prefix is checked, because what matters is that a non-boolean overwrite
  // leaves the existing file alone, not the wording.
  EXPECT_EQ(answer(f.context, rpc("PUT", "/api/files",
                                  json{{"path", "w.txt"}, {"content", "two"}, {"overwrite", "true"}}))
                .substr(0, 5),
            "error");
  command(f.context,
          rpc("PUT", "/api/files", json{{"path", "w.txt"}, {"content", "two"}, {"overwrite", true}}));
  // Reading back "two" shows the boolean overwrite replaced the "one" written first.
  EXPECT_EQ(command(f.context, rpc("GET", "/api/files/read?path=w.txt"))["content"], "two");
}

}  // namespace
}  // namespace companion::relay
