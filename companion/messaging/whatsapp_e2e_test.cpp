// The WhatsApp bridge end to end: real Chromium on a stand-in WhatsApp Web page served over HTTPS
// on loopback, driven through the real pipe launcher or the TCP fallback.

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "companion/messaging/whatsapp_web.h"
#include "companion/testing/dev_relay.h"
#include "companion/testing/fake_whatsapp.h"
#include "companion/testing/sandbox.h"

namespace companion::whatsapp_web {
namespace {

namespace fs = std::filesystem;
using common::test::message_of;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::wait_until;
using nlohmann::json;
using namespace std::chrono_literals;

/// A bridge of its own (not the process-wide one) on a scratch profile with the wrapped browser.
/// At the end nothing the test started may be left running.
struct Browser {
  explicit Browser(bool refuse_pipe = false) {
    site.write_browser(dir / "chromium-wrapper", refuse_pipe);
    bridge.helper_program = fs::path(QUARN_BIN_DIR) / "quarn-companion";
  }
  ~Browser() {
    bridge.disconnect();
    EXPECT_TRUE(test::none_left_mentioning(dir.path().string()));
  }
  /// Polls the status until its state is `state` (the page loads after connect answers).
  json wait_for_state(const std::string& state) {
    json current;
    wait_until([&] {
      current = bridge.status();
      return current["state"] == state;
    });
    return current;
  }
  TempDir dir;
  test::FakeWhatsApp site{dir.path()};
  ScopedEnv browser{"QUARN_WHATSAPP_BROWSER", (dir / "chromium-wrapper").c_str()};
  ScopedEnv local{"LOCALAPPDATA", (dir / "local").c_str()};
  WhatsAppWeb bridge;
};

std::vector<std::string> names(const json& chats) {
  std::vector<std::string> out;
  for (const json& chat : chats) out.push_back(chat["name"]);
  return out;
}

TEST(EndToEndWhatsAppTest, PipeSessionReadsAndSends) {
  Browser b;
  json connected = b.bridge.connect(json{{"accept_risk", true}});
  EXPECT_EQ(connected["transport"], "pipe") << connected.dump();
  EXPECT_EQ(connected["running"], true);
  const fs::path profile = b.dir / "local/QUARN/whatsapp-web-profile";
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(
      b.wait_for_state("connected"),
      json::parse(R"({"ok":true,"state":"connected","connected":true,"running":true,"browser_found":true,
                "risk_accepted":true,"transport":"pipe","transport_warning":null})"));
  // A second connect starts nothing and answers the status.
  EXPECT_EQ(b.bridge.connect(json{{"accept_risk", true}})["state"], "connected");

  // The first 20 named rows and every unread row after them.
  json chats = b.bridge.chats();
  std::vector<std::string> expected{"Alice Smith", "Bob +44 7700 900222", "Team Chat", "Dora"};
  for (int i = 1; i <= 16; ++i) expected.push_back("Filler " + std::to_string(i));
  expected.push_back("Zed Late");
  EXPECT_EQ(names(chats["chats"]), expected);
  EXPECT_EQ(chats["chats"][0],
            json::parse(R"({"id":"447700900111@c.us","name":"Alice Smith","phone":"447700900111",
                "last_message":"See you at 5","time":"09:41","unread":true})"));
  EXPECT_EQ(chats["chats"][1]["phone"], "447700900222");
  EXPECT_EQ(chats["chats"][2]["phone"], nullptr);

  // Reading a chat that is not open clicks its row.
  json alice = b.bridge.chat("447700900111@c.us");
  EXPECT_EQ(alice, json::parse(R"({"ok":true,"messages":[
                {"id":"447700900111@c.us#1","out":false,"text":"Hi there","time":"09:30"},
                {"id":"447700900111@c.us#2","out":true,"text":"hello","time":"09:31"},
                {"id":"447700900111@c.us#3","out":false,"text":"See you at 5","time":"09:41"}]})"));

  // Two readers at once share the one permit and both get their answer.
  json concurrent_chats, concurrent_chat;
  std::thread reader([&] { concurrent_chats = b.bridge.chats(); });
  concurrent_chat = b.bridge.chat("team@g.us");
  reader.join();
  EXPECT_EQ(concurrent_chats["chats"].size(), 21u);
  EXPECT_EQ(concurrent_chat["messages"][0]["text"], "Stand-up moved");

  // Dora's page never shows a sent message; her older message with the same text does not count.
  EXPECT_EQ(message_of([&] {
              b.bridge.send(json{{"to", "+44 7700 900444"}, {"text", "hello again"}});
            }),
            "Could not confirm WhatsApp message was sent.");
  // The failed send still counts toward the pacing.
  EXPECT_EQ(message_of([&] { b.bridge.send(json{{"to", "07700900111"}, {"text", "x"}}); }), "(no error)");
  EXPECT_EQ(message_of([&] {
              b.bridge.send(json{{"to", "07700900111"}, {"text", "too soon"}});
            }),
            "WhatsApp pacing limit: wait at least 3 seconds between messages.");
  std::this_thread::sleep_for(3s);  // the pacing interval itself, not an ordering wait
  EXPECT_EQ(b.bridge.send(json{{"to", "+44 7700 900111"}, {"text", "  on my way & back \xf0\x9f\x9a\x97 "}}),
            json::parse(R"({"ok":true})"));
  json after = b.bridge.chat("447700900111@c.us")["messages"];
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2]["text"], "x");
  EXPECT_EQ(after.back()["text"], "on my way & back \xf0\x9f\x9a\x97");
  EXPECT_EQ(after.back()["out"], true);

  EXPECT_EQ(b.bridge.disconnect(),
            json::parse(R"({"ok":true,"state":"disconnected","connected":false,"running":false})"));
  EXPECT_EQ(b.bridge.status()["state"], "disconnected");
  EXPECT_TRUE(test::none_left_mentioning(b.dir.path().string()));
}

TEST(EndToEndWhatsAppTest, ConfirmsSendsOnAWindowedPageButNotARepeatedText) {
  Browser b;
  b.bridge.connect(json{{"accept_risk", true}});
  b.wait_for_state("connected");
  // Olly's page shows his last three messages, the last one "ok", and never shows a sent one:
  // the same text again is not a sent message.
  EXPECT_EQ(message_of([&] {
              b.bridge.send(json{{"to", "447700900777"}, {"text", "ok"}});
            }),
            "Could not confirm WhatsApp message was sent.");
  // Wendy's page shows her last three messages: from the fourth send on the count stays flat.
  for (const std::string text : {"one", "two", "ok", "ok"}) {
    std::this_thread::sleep_for(3s);  // the pacing interval itself, not an ordering wait
    EXPECT_EQ(message_of([&] {
                b.bridge.send(json{{"to", "447700900666"}, {"text", text}});
              }),
              "(no error)")
        << text;
  }
  json shown = b.bridge.chat("447700900666@c.us")["messages"];
  ASSERT_EQ(shown.size(), 3u) << shown.dump();
  EXPECT_EQ(shown.back(),
            json::parse(R"({"id":"447700900666@c.us#4","out":true,"text":"ok","time":"12:00"})"));
}

TEST(EndToEndWhatsAppTest, APageThatRedrawsItselfConfirmsOnlyASendThatAppears) {
  Browser b;
  b.bridge.connect(json{{"accept_risk", true}});
  b.wait_for_state("connected");
  // Each page ends on an outgoing "ok"; "drops" never shows a sent message, "shows" does.
  struct Case {
    std::string chat;
    std::string phone;
    std::string text;
    bool appears;
    size_t shown_after;  // messages the conversation shows afterwards
  };
  const Case cases[] = {
      // The message elements are rebuilt at once on Enter, the sent one shown a moment later.
      {"redraw drops", "447700900801", "ok", false, 4},
      {"redraw shows", "447700900802", "ok", true, 5},
      // The message list is drawn a moment after the composer.
      {"late drops", "447700900811", "ok", false, 4},
      {"late shows", "447700900812", "ok", true, 5},
      // No data-id and only the last three messages shown, rebuilt on Enter.
      {"anonymous drops", "447700900821", "ok", false, 3},
      {"anonymous shows", "447700900822", "fine", true, 3},
  };
  bool paced = false;
  for (const Case& c : cases) {
    if (paced) std::this_thread::sleep_for(3s);  // the pacing interval itself, not an ordering wait
    const std::string outcome = message_of([&] { b.bridge.send(json{{"to", c.phone}, {"text", c.text}}); });
    EXPECT_EQ(outcome, c.appears ? "(no error)" : "Could not confirm WhatsApp message was sent.") << c.chat;
    // A failed send was paced from its start, at least 8 s ago.
    paced = c.appears;
    json shown;
    // The late page draws its messages a moment after the chat opens.
    EXPECT_TRUE(wait_until([&] {
      shown = b.bridge.chat(c.phone + "@c.us")["messages"];
      return !shown.empty();
    })) << c.chat;
    ASSERT_FALSE(shown.empty()) << c.chat;
    EXPECT_EQ(shown.back()["text"], c.text) << c.chat;
    EXPECT_EQ(shown.size(), c.shown_after) << c.chat << ": " << shown.dump();
  }
}

TEST(EndToEndWhatsAppTest, SignedOutPageNeedsQrAndAClosedBrowserIsNoSession) {
  Browser b;
  b.site.set_signed_in(false);
  b.bridge.connect(json{{"accept_risk", true}});
  // The page has loaded once a script can read its QR code.
  auto endpoint = b.bridge.endpoint();
  ASSERT_TRUE(endpoint);
  ASSERT_TRUE(wait_until(
      [&] { return cdp_eval(*endpoint, "!!document.querySelector('[data-ref]')") == json(true); }, 30s));
  json status = b.bridge.status();
  EXPECT_EQ(status["state"], "needs_qr");
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(b.bridge.chats(), json::parse(R"({"ok":true,"chats":[]})"));

  // The owner closes the browser: the session ends with it.
  for (pid_t pid : test::processes_mentioning(b.dir.path().string())) ::kill(pid, SIGKILL);
  json closed;
  wait_until([&] {
    closed = b.bridge.status();
    return closed["state"] == "disconnected";
  });
  EXPECT_EQ(closed, json::parse(R"({"ok":true,"state":"disconnected","connected":false,"running":false,
                "browser_found":true,"risk_accepted":false})"));
  EXPECT_EQ(message_of([&] { b.bridge.chats(); }), "WhatsApp Web is not connected.");
}

TEST(EndToEndWhatsAppTest, TcpFallbackWhenTheBrowserRefusesThePipe) {
  Browser b(/*refuse_pipe=*/true);
  // A port file left by an earlier run is ignored.
  common::test::write_text(b.dir / "local/QUARN/whatsapp-web-profile/DevToolsActivePort",
                           "1\n/devtools/browser/left-from-before\n");
  json connected = b.bridge.connect(json{{"accept_risk", true}});
  EXPECT_EQ(connected["transport"], "tcp-fallback") << connected.dump();
  const std::string warning = connected["transport_warning"];
  EXPECT_TRUE(warning.starts_with("Single trusted user computer only. CDP pipe handshake failed: "))
      << warning;
  EXPECT_EQ(b.wait_for_state("connected")["state"], "connected");
  EXPECT_EQ(b.bridge.chats()["chats"].size(), 21u);
  EXPECT_EQ(b.bridge.chat("Team")["messages"][0]["text"], "Stand-up moved");
  EXPECT_EQ(b.bridge.send(json{{"to", "447700900222"}, {"text", "see you"}}), json::parse(R"({"ok":true})"));
  EXPECT_EQ(b.bridge.chat("447700900222")["messages"].back()["text"], "see you");
}

TEST(EndToEndWhatsAppTest, AProgramThatIsNoBrowserFailsTheFallback) {
  TempDir dir;
  common::test::write_text(dir / "not-a-browser", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "not-a-browser", fs::perms::owner_all);
  ScopedEnv browser{"QUARN_WHATSAPP_BROWSER", (dir / "not-a-browser").c_str()};
  ScopedEnv local{"LOCALAPPDATA", (dir / "local").c_str()};
  WhatsAppWeb bridge;
  bridge.helper_program = fs::path(QUARN_BIN_DIR) / "quarn-companion";
  const auto started = std::chrono::steady_clock::now();
  const std::string message = message_of([&] { bridge.connect(json{{"accept_risk", true}}); });
  EXPECT_TRUE(message.starts_with("WhatsApp pipe failed (CDP pipe handshake failed: ")) << message;
  EXPECT_TRUE(message.ends_with("); browser fallback identity could not be verified")) << message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);  // the program ended at once
  EXPECT_EQ(bridge.status()["state"], "disconnected");
}

TEST(EndToEndWhatsAppRelayTest, RoutesAnswerThroughTheRelay) {
  test::Sandbox box;
  test::DevRelay relay(box.root());
  test::FakeWhatsApp site(box.root());
  site.write_browser(box.root() / "chromium-wrapper");
  box.env["PATH"] = "/usr/bin:/bin";
  box.env["QUARN_WHATSAPP_BROWSER"] = (box.root() / "chromium-wrapper").string();
  box.env["LOCALAPPDATA"] = (box.root() / "local").string();
  const fs::path credentials =
      box.write_credentials("device.json", relay.origin(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  auto companion = box.start_logged({"connect", "--credentials", credentials.string()});
  ASSERT_TRUE(relay.wait_until([](const json& s) { return s["connected"] == true; })) << box.output("err");

  EXPECT_EQ(relay.rpc("POST", "/api/whatsapp/connect", json{{"accept_risk", "true"}})["body"]["error"],
            "You must confirm you understand WhatsApp may block your number.");
  json connected = relay.rpc("POST", "/api/whatsapp/connect", json{{"accept_risk", true}});
  EXPECT_EQ(connected["status"], 200) << connected.dump();
  EXPECT_EQ(connected["body"]["transport"], "pipe") << connected.dump();
  json status;
  EXPECT_TRUE(wait_until([&] {
    status = relay.rpc("GET", "/api/whatsapp/status")["body"];
    return status["state"] == "connected";
  })) << status.dump();
  EXPECT_EQ(relay.rpc("GET", "/api/whatsapp/chats")["body"]["chats"].size(), 21u);
  EXPECT_EQ(relay.rpc("GET", "/api/whatsapp/chat/team%40g.us")["body"]["error"], "Invalid chat identifier.");
  EXPECT_EQ(relay.rpc("GET", "/api/whatsapp/chat/team@g.us")["body"]["messages"][0]["text"],
            "Stand-up moved");
  json sent = relay.rpc("POST", "/api/whatsapp/send", json{{"to", "+44 7700 900222"}, {"text", "hi Bob"}});
  EXPECT_EQ(sent["status"], 200);
  EXPECT_EQ(sent["body"], json::parse(R"({"ok":true})"));
  EXPECT_EQ(relay.rpc("GET", "/api/whatsapp/chat/447700900222")["body"]["messages"].back()["text"], "hi Bob");
  EXPECT_EQ(relay.rpc("GET", "/api/whatsapp/status?x=1")["body"]["error"],
            "WhatsApp operation not allowed: GET /api/whatsapp/status?x=1");
  EXPECT_EQ(relay.rpc("POST", "/api/whatsapp/disconnect")["body"]["state"], "disconnected");
  EXPECT_EQ(relay.rpc("GET", "/api/whatsapp/status")["body"]["state"], "disconnected");
  companion.reset();
  // The browser and the launcher are gone; their command lines name the profile folder.
  EXPECT_TRUE(test::none_left_mentioning((box.root() / "local").string()));
}

}  // namespace
}  // namespace companion::whatsapp_web
