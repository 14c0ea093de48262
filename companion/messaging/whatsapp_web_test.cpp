/*
 * Unit tests for the WhatsApp Web bridge that need no browser and no network: phone-number
 * normalisation, query encoding, send pacing, the first-come permit, browser and profile-folder
 * discovery, request validation and the HTTP routes. NoBrowser points every browser and
 * data-folder variable at an empty temporary folder, so bridge calls that need a running browser
 * stop at a "not connected" or "browser_missing" answer. Failures are compared by their exact
 * error text through message_of, so the tests also pin the user-facing wording.
 */
#include "companion/messaging/whatsapp_web.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"

namespace companion::whatsapp_web {
namespace {

namespace fs = std::filesystem;
using common::test::message_of;
using common::test::ScopedEnv;
using common::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// Separators, brackets and a leading + are dropped, a 00 prefix is removed, an eleven-digit 07
// number becomes 44 plus its last ten digits, and any other leading 0 is refused; seven digits
// pass, while six and sixteen are refused.
TEST(WhatsAppWebTest, NormalisesPhoneNumbers) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"+44 7700 900123", "447700900123"},
      {"07700900123", "447700900123"},
      {"0044 7700 900123", "447700900123"},
      {"(+1) 415-555-0100", "14155550100"},
      {"1234567", "1234567"},
      {"123456", nullptr},
      {"00123", nullptr},       // loses its 00, then too short
      {"0123456789", nullptr},  // a leading 0
      {"0770090012", nullptr},  // 07 but ten digits: not a UK mobile
      {"1234567890123456", nullptr},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7",
       nullptr},  // Arabic-Indic digits are not digits here
      {"", nullptr},
  };
  // Refused inputs all share one message, whichever rule rejected them.
  for (const auto& c : cases) {
    if (c.out) {
      EXPECT_EQ(normalize_phone_digits(c.in), c.out) << c.in;
    } else {
      EXPECT_EQ(message_of([&] { normalize_phone_digits(c.in); }), "Invalid WhatsApp phone number.") << c.in;
    }
  }
}

// Unreserved characters pass through unchanged; everything else, including + and %, becomes an
// uppercase %XX escape per byte, so a two-byte input yields two escapes.
TEST(WhatsAppWebTest, EncodesQueryComponents) {
  EXPECT_EQ(encode_query_component("a b&c"), "a%20b%26c");
  EXPECT_EQ(encode_query_component("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(encode_query_component("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encode_query_component("+/?#=%\n"), "%2B%2F%3F%23%3D%25%0A");
}

// Traces both limits: at least 3 s between sends and at most 60 sends in any hour.
TEST(WhatsAppWebTest, PacesSends) {
  using S = std::chrono::seconds;
  const PacingGuard::Instant t0{};
  PacingGuard guard;
  guard.check_and_record(t0);
  const std::string pace = "WhatsApp pacing limit: wait at least 3 seconds between messages.";
  // One millisecond short of three seconds is refused; exactly three seconds is accepted at the
  // first loop step.
  EXPECT_EQ(message_of([&] { guard.check_and_record(t0 + S(3) - 1ms); }), pace);
  EXPECT_EQ(guard.sends.size(), 1u);  // a refusal records nothing
  // Sends at 3, 6, …, 177 s bring the count to 60 within the first hour.
  for (int i = 1; i < 60; ++i) guard.check_and_record(t0 + S(3 * i));
  // The send at 180 s passes the pacing check but would be the 61st within the hour.
  EXPECT_EQ(message_of([&] { guard.check_and_record(t0 + S(3 * 60)); }),
            "WhatsApp hourly limit (60 messages per hour) reached.");
  // Still refused just before t0 + 1 h, because the t0 send is then under an hour old.
  EXPECT_EQ(message_of([&] { guard.check_and_record(t0 + S(3600) - 1ms); }),
            "WhatsApp hourly limit (60 messages per hour) reached.");
  guard.check_and_record(t0 + S(3600));  // the first send is an hour old now
  // The t0 entry is dropped as the new one is recorded, so the window stays at 60 and last moves
  // to the accepted instant.
  EXPECT_EQ(guard.sends.size(), 60u);
  EXPECT_EQ(guard.last, t0 + S(3600));
}

// The main thread holds the permit while three threads queue one by one; waiting() is polled so
// each thread is queued before the next starts, which fixes the arrival order as 1, 2, 3.
TEST(WhatsAppWebTest, ThePermitIsServedInArrivalOrder) {
  FairPermit permit;
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> waiters;
  {
    // Released at the end of this block, after all three waiters are queued, which starts the
    // hand-over.
    FairPermit::Held first(permit);
    for (int n = 1; n <= 3; ++n) {
      waiters.emplace_back([&, n] {
        FairPermit::Held held(permit);
        std::lock_guard lock(order_mutex);
        order.push_back(n);
      });
      // The next one starts only once this one queues.
      while (permit.waiting() < static_cast<uint64_t>(n)) std::this_thread::yield();
    }
  }
  for (auto& t : waiters) t.join();
  // The waiters got the permit in queue order, and none are left waiting once all have run.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(permit.waiting(), 0u);
}

/// No browser anywhere, and a scratch local data folder.
struct NoBrowser {
  // Members are built in declaration order, so the temporary folder exists before the variables
  // point into it, and the bridge is built last, under the changed environment.
  TempDir dir;
  // PATH names a folder that holds no browser, and the chosen-browser override names a file that
  // does not exist yet.
  ScopedEnv path{"PATH", (dir / "empty").c_str()};
  ScopedEnv chosen{"QUARN_WHATSAPP_BROWSER", (dir / "missing-browser").c_str()};
  // nullptr unsets the variable for the fixture's lifetime.
  ScopedEnv program_files{"PROGRAMFILES", nullptr};
  ScopedEnv program_files_x86{"PROGRAMFILES(X86)", nullptr};
  ScopedEnv local{"LOCALAPPDATA", (dir / "local").c_str()};
  WhatsAppWeb bridge;
};

// Search order shown here: the override file wins over everything, then the LOCALAPPDATA Chromium
// install, and with both removed an executable named chromium on PATH is found.
TEST(WhatsAppWebTest, FindsTheBrowser) {
  NoBrowser env;
  EXPECT_EQ(find_browser(), std::nullopt);
  common::test::write_text(env.dir / "local/Chromium/Application/chrome.exe", "");
  EXPECT_EQ(find_browser(), env.dir / "local/Chromium/Application/chrome.exe");
  common::test::write_text(env.dir / "missing-browser", "");  // the override wins, browser or not
  EXPECT_EQ(find_browser(), env.dir / "missing-browser");
  fs::remove(env.dir / "missing-browser");
  fs::remove(env.dir / "local/Chromium/Application/chrome.exe");
  common::test::write_text(env.dir / "empty/chromium", "");
  // Gives the PATH entry execute permission before the lookup.
  fs::permissions(env.dir / "empty/chromium", fs::perms::owner_all);
  EXPECT_EQ(find_browser(), env.dir / "empty/chromium");
}

// Precedence is LOCALAPPDATA, then XDG_DATA_HOME, then HOME/.local/share; each unset variable
// stays unset for the rest of the test, so the next one down takes effect.
TEST(WhatsAppWebTest, ProfileFolderFollowsTheLocalDataRule) {
  TempDir dir;
  {
    ScopedEnv local{"LOCALAPPDATA", "/l"};
    EXPECT_EQ(whatsapp_profile_dir(), "/l/QUARN/whatsapp-web-profile");
  }
  ScopedEnv local{"LOCALAPPDATA", nullptr};
  {
    ScopedEnv data{"XDG_DATA_HOME", "/d"};
    EXPECT_EQ(whatsapp_profile_dir(), "/d/QUARN/whatsapp-web-profile");
  }
  ScopedEnv data{"XDG_DATA_HOME", nullptr};
  {
    ScopedEnv home{"HOME", "/h"};
    EXPECT_EQ(whatsapp_profile_dir(), "/h/.local/share/QUARN/whatsapp-web-profile");
  }
  ScopedEnv home{"HOME", nullptr};
  // With all three unset the lookup throws, and the message names LOCALAPPDATA even though every
  // variable was missing.
  EXPECT_EQ(message_of([] { whatsapp_profile_dir(); }), "No LOCALAPPDATA folder");
}

TEST(WhatsAppWebTest, WithoutABrowserOrSession) {
  NoBrowser env;
  for (const json& body : {json(nullptr), json::object(), json{{"accept_risk", false}},
                           json{{"accept_risk", "true"}}, json{{"accept_risk", 1}}}) {
    // Only a JSON boolean true confirms the risk; null, an empty object, false, the string "true"
    // and the number 1 are all refused before any browser lookup.
    EXPECT_EQ(message_of([&] { env.bridge.connect(body); }),
              "You must confirm you understand WhatsApp may block your number.")
        << body.dump();
  }
  // With the risk confirmed but no browser, connect answers ok:false instead of throwing.
  EXPECT_EQ(env.bridge.connect(json{{"accept_risk", true}}),
            json::parse(R"({"ok":false,"state":"browser_missing","connected":false,"running":false,
                "browser_found":false,"error":"Chrome, Chromium, or Edge was not found on this computer."})"));
  // The failed connect leaves risk_accepted false.
  EXPECT_EQ(env.bridge.status(), json::parse(R"({"ok":true,"state":"browser_missing","connected":false,
                "running":false,"browser_found":false,"risk_accepted":false})"));
  EXPECT_EQ(env.bridge.disconnect(),
            json::parse(R"({"ok":true,"state":"disconnected","connected":false,"running":false})"));
  EXPECT_EQ(env.bridge.transport_label(), "none");
  EXPECT_EQ(env.bridge.transport_warning(), std::nullopt);
  // Chat calls need a live session; the padded identifier gets past validation, so surrounding
  // spaces and the @ and . characters are accepted there.
  EXPECT_EQ(message_of([&] { env.bridge.chats(); }), "WhatsApp Web is not connected.");
  EXPECT_EQ(message_of([&] { env.bridge.chat(" 447700900123@c.us "); }), "WhatsApp Web is not connected.");

  // status looks for the browser again on each call: once the override file exists it reports
  // browser_found and the state falls back to disconnected.
  common::test::write_text(env.dir / "missing-browser", "");
  EXPECT_EQ(env.bridge.status()["state"], "disconnected");
  EXPECT_EQ(env.bridge.status()["browser_found"], true);
}

TEST(WhatsAppWebTest, ChecksRequestsBeforeLookingForTheBrowser) {
  NoBrowser env;
  // Identifiers are refused when empty or blank, longer than 64 characters, or containing /, ? or
  // non-ASCII bytes; exactly 64 'a's passes and reaches the connection check.
  for (const std::string& id : {std::string(""), std::string("   "), std::string(65, 'a'), std::string("a/b"),
                                std::string("a?b"), std::string("caf\xc3\xa9")}) {
    EXPECT_EQ(message_of([&] { env.bridge.chat(id); }), "Invalid chat identifier.") << id;
  }
  EXPECT_EQ(message_of([&] { env.bridge.chat(std::string(64, 'a')); }), "WhatsApp Web is not connected.");
  // many_e holds 4000 repeats of a two-byte sequence, 8000 bytes; trimmed, it passes the
  // 4000-character limit while one more "e" fails, so the limit counts characters, not bytes.
  std::string many_e;
  for (int i = 0; i < 4000; ++i) many_e += "\xc3\xa9";
  // Send checks run in order: to must be a string, then a valid number, then text must be a string
  // that is non-blank after trimming, then within the length limit; only then is the connection
  // checked.
  struct Case {
    json body;
    std::string message;
  } cases[] = {
      {json::object(), "Recipient phone number required."},
      {json{{"to", 447700900123}, {"text", "hi"}}, "Recipient phone number required."},
      {json{{"to", "12"}, {"text", "hi"}}, "Invalid WhatsApp phone number."},
      {json{{"to", "12"}}, "Invalid WhatsApp phone number."},  // the number is checked first
      {json{{"to", "07700900123"}}, "Message text is required."},
      {json{{"to", "07700900123"}, {"text", 5}}, "Message text is required."},
      {json{{"to", "07700900123"}, {"text", " \n\t\xe3\x80\x80"}}, "Message text is required."},
      {json{{"to", "07700900123"}, {"text", many_e + "e"}}, "Message exceeds 4000 characters."},
      {json{{"to", "07700900123"}, {"text", "  " + many_e + "  "}}, "WhatsApp Web is not connected."},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { env.bridge.send(c.body); }), c.message);
}

// Routes match on the exact method and path: other prefixes give nullopt and stay unhandled, while
// any other /api/whatsapp request, including one with a query string or a lowercase method, throws
// an error naming the method and path.
TEST(WhatsAppWebTest, Routes) {
  NoBrowser env;
  EXPECT_EQ(handle("GET", "/api/whatsappx", nullptr), std::nullopt);
  EXPECT_EQ(handle("GET", "/api/voice/status", nullptr), std::nullopt);
  EXPECT_EQ(handle("GET", "/api/whatsapp/status", nullptr).value()["state"], "browser_missing");
  EXPECT_EQ(handle("POST", "/api/whatsapp/disconnect", nullptr).value()["state"], "disconnected");
  EXPECT_EQ(message_of([] { handle("GET", "/api/whatsapp/chat/a/b", nullptr); }), "Invalid chat identifier.");
  // A path whose tail repeats the chat prefix still reaches the connection check rather than the
  // identifier check.
  EXPECT_EQ(message_of([] { handle("GET", "/api/whatsapp/chat//api/whatsapp/chat/abc", nullptr); }),
            "WhatsApp Web is not connected.");
  struct Case {
    const char* method;
    const char* path;
  } refused[] = {
      {"GET", "/api/whatsapp/status?x=1"}, {"GET", "/api/whatsapp"},         {"get", "/api/whatsapp/status"},
      {"GET", "/api/whatsapp/connect"},    {"POST", "/api/whatsapp/status"}, {"GET", "/api/whatsapp/"},
      {"DELETE", "/api/whatsapp/chats"},   {"POST", "/api/whatsapp/chat/x"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(message_of([&] { handle(c.method, c.path, nullptr); }),
              std::string("WhatsApp operation not allowed: ") + c.method + " " + c.path);
  }
}

}  // namespace
}  // namespace companion::whatsapp_web
