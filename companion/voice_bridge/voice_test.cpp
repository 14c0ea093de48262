/*
 * Tests the voice routes and the live-text reader against real loopback sockets. Each test points
 * the state folder at a scratch directory and the control and speech addresses at unused ports
 * through environment variables. Fake servers, or a single raw connection, then record the exact
 * bytes the code sends. The route table pins dispatch and body checks. The mute tests follow the
 * marker file, the stop request and the system-error messages. The live-text tables pin how a
 * control-port reply is parsed and when /state falls back to /.
 */
#include "companion/voice_bridge/voice.h"

#include <sys/socket.h>

#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/testing/error_message.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/loopback_port.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"

namespace companion::voice {
namespace {

namespace fs = std::filesystem;
using common::test::FakeHttpServer;
using common::test::message_of;
using common::test::RecordedRequest;
using common::test::ScopedEnv;
using common::test::TempDir;
using nlohmann::json;

/// A loopback port that takes one connection, reads until the peer closes (or until `hold_open`
/// bytes arrived, then sends `reply` and keeps the connection open until destruction), and hands
/// over what it read.
class OneConnection {
 public:
  // The thread accepts one connection and reads from it until recv returns zero or fails. With
  // hold_open, it stops once the header end has arrived. It then sends the reply, publishes what
  // it read, and with hold_open blocks until the destructor releases it. The peer therefore sees
  // the connection stay open after the reply.
  explicit OneConnection(std::string reply = "", bool hold_open = false) {
    thread_ = std::thread([this, reply, hold_open] {
      common::UniqueFd conn(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string got;
      char buf[4096];
      ssize_t n;
      // If accept failed, conn is empty: nothing is read or written, but received_ is still set,
      // so received() returns an empty string instead of waiting.
      while (conn && (n = ::recv(conn.get(), buf, sizeof buf, 0)) > 0) {
        got.append(buf, static_cast<size_t>(n));
        // The search runs over everything read so far, so a separator split across two recv calls
        // is still found.
        if (hold_open && got.find("\r\n\r\n") != std::string::npos) break;
      }
      if (conn) common::write_all(conn.get(), reply);
      received_.set_value(got);
      if (hold_open) release_.get_future().wait();
    });
  }
  // The order matters. Releasing first lets a held thread finish, and shutting the listener down
  // wakes a thread still blocked in accept. Only then can join return.
  ~OneConnection() {
    release_.set_value();
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string address() const { return listener_.address(); }
  /// What the connection carried (waits for it).
  std::string received() { return received_future_.get(); }

 private:
  // Members are built in declaration order, so the listener and both promises exist before thread_
  // starts the thread that uses them.
  common::test::LoopbackPort listener_{true};
  std::promise<std::string> received_;
  // Taken once at construction; received() consumes it with get(), so it can be called only once.
  std::future<std::string> received_future_ = received_.get_future();
  std::promise<void> release_;
  std::thread thread_;
};

/// A scratch state folder and voice ports that nothing listens on unless a test says so.
struct VoiceEnv {
  TempDir dir;
  // Sends the marker under the scratch folder, so no test touches the real state folder.
  ScopedEnv state{"XDG_STATE_HOME", dir.path().c_str()};
  ScopedEnv ctl{"QUARN_VOICE_CTL", "127.0.0.1:1"};
  ScopedEnv kokoro{"QUARN_VOICE_KOKORO", "127.0.0.1:1"};
  fs::path marker() const { return dir / "quarn/voice-muted"; }
};

// Folds the three outcomes into one comparable string: the dumped JSON reply, "not mine" when
// handle returns an empty RouteOutcome (the path is not a voice route), or "error: " plus the
// error message.
std::string outcome(std::string_view method, std::string_view path, const json& body = nullptr) {
  try {
    const RouteOutcome v = handle(method, path, body);
    return v ? v->dump() : "not mine";
  } catch (const common::Error& e) {
    return "error: " + e.message();
  }
}

// Only paths under "/api/voice/" are claimed. Inside that prefix, any unmatched method, path,
// letter case or query string gives "Unknown voice command". Mute requires a JSON boolean. The
// false mute runs before the state query, which therefore reports muted false.
TEST(VoiceRoutesTest, RouteTable) {
  VoiceEnv env;
  const struct {
    std::string method, path;
    json body;
    std::string outcome;
  } cases[] = {
      {"GET", "/api/voice", nullptr, "not mine"},
      {"GET", "/api/voic", nullptr, "not mine"},
      {"POST", "/api/voices/mute", nullptr, "not mine"},
      {"GET", "/api/voice/", nullptr, "error: Unknown voice command"},
      {"DELETE", "/api/voice/", nullptr, "error: Unknown voice command"},
      {"POST", "/api/voice/mute?x=1", {{"muted", true}}, "error: Unknown voice command"},
      {"post", "/api/voice/mute", {{"muted", true}}, "error: Unknown voice command"},
      {"GET", "/api/voice/mute", nullptr, "error: Unknown voice command"},
      {"POST", "/api/voice/state", nullptr, "error: Unknown voice command"},
      {"GET", "/api/voice/quote", nullptr, "error: Unknown voice command"},
      {"POST", "/api/voice/Mute", {{"muted", true}}, "error: Unknown voice command"},
      {"POST", "/api/voice/mute", {{"muted", "true"}}, "error: muted must be true or false"},
      {"POST", "/api/voice/mute", json::object(), "error: muted must be true or false"},
      {"POST", "/api/voice/mute", {{"muted", nullptr}}, "error: muted must be true or false"},
      {"POST", "/api/voice/mute", {{"muted", 1}}, "error: muted must be true or false"},
      {"POST", "/api/voice/mute", nullptr, "error: muted must be true or false"},
      {"POST", "/api/voice/mute", {{"muted", false}}, R"({"muted":false})"},
      {"GET", "/api/voice/state", nullptr, R"({"muted":false,"transcript":""})"},
      {"POST", "/api/voice/quote", json::object(), "error: Transcript is empty."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.method, c.path, c.body), c.outcome) << c.method << " " << c.path;
  // No case created the marker, including the failed mutes and the false mute.
  EXPECT_FALSE(fs::exists(env.marker()));
}

// With all three variables unset, the folder lookup fails before the body is checked:
// {"muted":"x"} and the unknown "/api/voice/" both report "No state folder".
TEST(VoiceRoutesTest, WithoutStateFolder) {
  ScopedEnv state("XDG_STATE_HOME", nullptr), home("HOME", nullptr), local("LOCALAPPDATA", nullptr);
  EXPECT_EQ(outcome("GET", "/api/voice/"), "error: No state folder");
  EXPECT_EQ(outcome("GET", "/api/voice/state"), "error: No state folder");
  EXPECT_EQ(outcome("POST", "/api/voice/mute", {{"muted", "x"}}), "error: No state folder");
  // The quote route needs none.
  EXPECT_EQ(json::parse(outcome("POST", "/api/voice/quote", {{"transcript", "fit tap"}}))["ok"], true);
}

// A true mute writes the fixed marker text and sends the speech port a POST /stop with the body
// "{}" and Connection: close. The whole request is compared byte for byte.
TEST(VoiceRoutesTest, MuteWritesTheMarkerAndStopsSpeech) {
  VoiceEnv env;
  OneConnection speech;
  ScopedEnv kokoro("QUARN_VOICE_KOKORO", speech.address().c_str());
  EXPECT_EQ(outcome("POST", "/api/voice/mute", {{"muted", true}}), R"({"muted":true})");
  EXPECT_EQ(common::read_file(env.marker()), "muted from the QUARN panel\n");
  EXPECT_EQ(speech.received(), "POST /stop HTTP/1.1\r\nHost: " + speech.address() +
                                   "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                   "Connection: close\r\n\r\n{}");
  EXPECT_EQ(outcome("GET", "/api/voice/state"), R"({"muted":true,"transcript":""})");

  // Muting again truncates the marker; unmuting removes it and sends nothing.
  common::test::write_text(env.marker(), "something longer than the marker text, written by hand\n");
  EXPECT_EQ(outcome("POST", "/api/voice/mute", {{"muted", true}}), R"({"muted":true})");
  EXPECT_EQ(common::read_file(env.marker()).size(), 27u);
  EXPECT_EQ(outcome("POST", "/api/voice/mute", {{"muted", false}}), R"({"muted":false})");
  EXPECT_FALSE(fs::exists(env.marker()));
  // Unmuting when no marker exists still succeeds.
  EXPECT_EQ(outcome("POST", "/api/voice/mute", {{"muted", false}}), R"({"muted":false})");
}

// Four speech addresses are tried: a port with no listener, a host name, an address with a scheme,
// and an empty text. Only the host-name case points at the fake server, and that server receives
// no request. In each case the mute still succeeds and writes the marker.
TEST(VoiceRoutesTest, MuteWithoutASpeechPort) {
  // Nothing listens, or the address is a host name that is never looked up.
  for (const char* address : {"127.0.0.1:1", "localhost:1", "http://127.0.0.1:1", ""}) {
    VoiceEnv env;
    FakeHttpServer never(
        [](const RecordedRequest&) { return FakeHttpServer::reply(200, "application/json", "{}"); });
    const std::string named = address == std::string("localhost:1")
                                  ? "localhost:" + std::to_string(never.port())
                                  : std::string(address);
    ScopedEnv kokoro("QUARN_VOICE_KOKORO", named.c_str());
    EXPECT_EQ(outcome("POST", "/api/voice/mute", {{"muted", true}}), R"({"muted":true})") << named;
    EXPECT_TRUE(fs::exists(env.marker()));
    EXPECT_TRUE(never.requests().empty());
  }
}

// A regular file named "quarn" blocks creating the folder, which gives the ENOTDIR text. A marker
// that is a non-empty directory can be neither written nor removed, which gives the EISDIR text.
// The error message is the strerror text alone.
TEST(VoiceRoutesTest, FailedMarkerStepsReportTheSystemError) {
  VoiceEnv env;
  FakeHttpServer speech(
      [](const RecordedRequest&) { return FakeHttpServer::reply(200, "application/json", "{}"); });
  const std::string address = "127.0.0.1:" + std::to_string(speech.port());
  ScopedEnv kokoro("QUARN_VOICE_KOKORO", address.c_str());
  // "quarn" is a file: the marker's folder cannot be made.
  common::test::write_text(env.dir / "quarn", "");
  EXPECT_EQ(outcome("POST", "/api/voice/mute", {{"muted", true}}),
            std::string("error: ") + std::strerror(ENOTDIR));
  fs::remove(env.dir / "quarn");
  // The marker is a folder with something in it: it can be neither written nor removed.
  common::test::write_text(env.marker() / "x", "");
  EXPECT_EQ(outcome("POST", "/api/voice/mute", {{"muted", false}}),
            std::string("error: ") + std::strerror(EISDIR));
  EXPECT_EQ(outcome("POST", "/api/voice/mute", {{"muted", true}}),
            std::string("error: ") + std::strerror(EISDIR));
  EXPECT_TRUE(fs::exists(env.marker() / "x"));

  // None of the failed mutes sent a stop request: the first one the port sees is this one's.
  fs::remove_all(env.marker());
  // The test waits until a request is recorded, and then exactly one, for "/stop", shows that the
  // failed mutes sent nothing.
  EXPECT_EQ(outcome("POST", "/api/voice/mute", {{"muted", true}}), R"({"muted":true})");
  ASSERT_TRUE(common::test::wait_until([&] { return !speech.requests().empty(); }));
  ASSERT_EQ(speech.requests().size(), 1u);
  EXPECT_EQ(speech.requests()[0].target, "/stop");
}

// A 200 reply with a JSON body, used to build the control-port cases.
std::string ok(const std::string& body) { return FakeHttpServer::reply(200, "application/json", body); }

// Each case starts a server that answers /state with state_reply and / with root_reply. "/" is
// asked only when /state gives no text, for example on a 404 or when no key holds a non-blank
// string. Every request must be a GET carrying the address as Host and Connection: close.
TEST(VoiceLiveTextTest, ReadsTheControlPort) {
  // 70000 spaces push a valid JSON body past the 64 KiB reading limit.
  const std::string big(70000, ' ');
  const struct {
    std::string state_reply, root_reply;
    std::string text;
    std::vector<std::string> asked;
  } cases[] = {
      {ok(R"({"live":"  hello there \n","models":"ready","on":true,"progress":""})"),
       "",
       "hello there",
       {"/state"}},
      {ok(R"({"live":""})"), ok(R"({"live":""})"), "", {"/state", "/"}},
      {FakeHttpServer::reply(404, "application/json", R"({"live":"no"})"),
       ok(R"({"transcript":"x"})"),
       "x",
       {"/state", "/"}},
      // Keys in order: transcript, live, utterance, text; the first non-blank string wins.
      {ok(R"({"text":"t","live":"l"})"), "", "l", {"/state"}},
      {ok(R"({"transcript":"  ","live":5,"utterance":"u","text":"t"})"), "", "u", {"/state"}},
      {ok(R"(["live"])"), ok(R"("live")"), "", {"/state", "/"}},
      {ok("not json"), ok(R"({"live":"caf\u00e9"})"), "caf\xC3\xA9", {"/state", "/"}},
      // More than 64 KiB, or a length announcing more, is not read.
      {ok(R"({"live":"a")" + big + "}"), "", "", {"/state", "/"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 65500\r\n\r\n{\"live\":\"a\"}", "", "", {"/state", "/"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n{\"live\":\"a\"}",
       "",
       "",
       {"/state", "/"}},
      // Reading stops once the announced length is there; what came with it is still read. A
      // length that is not a number is ignored.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{\"live\":\"a\"}", "", "a", {"/state"}},
      {"HTTP/1.1 200 OK\r\ncontent-length : many\r\n\r\n{\"live\":\"a\"}", "", "a", {"/state"}},
      // Status lines and separators.
      {"HTTP/1.0 200\n\n{\"live\":\"a\"}", "", "a", {"/state"}},
      {"HTTP/1.1 2000 OK\r\n\r\n{\"live\":\"a\"}", "HTTP/2 200\r\n\r\n{\"live\":\"b\"}", "", {"/state", "/"}},
      {"HTTP/1.1 200 OK\r\n{\"live\":\"a\"}", "", "", {"/state", "/"}},
      {"HTTP/1.1 200 OK\r\n\r\n{\"live\":\"\xFF\"}", "", "", {"/state", "/"}},
  };
  // In the priority case, the blank transcript and the numeric live value are both skipped, so "u"
  // wins. With Content-Length 5, reading stops early, but all 12 body bytes that came with it are
  // still parsed.
  for (const auto& c : cases) {
    FakeHttpServer control(
        [&](const RecordedRequest& r) { return r.target == "/state" ? c.state_reply : c.root_reply; });
    const std::string address = "127.0.0.1:" + std::to_string(control.port());
    // The message is cut to 80 bytes so the 70000-byte case does not flood the output.
    EXPECT_EQ(live_text(address), c.text) << c.state_reply.substr(0, 80);
    std::vector<std::string> asked;
    for (const auto& r : control.requests()) {
      asked.push_back(r.target);
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(*r.header("host"), address);
      EXPECT_EQ(*r.header("connection"), "close");
    }
    EXPECT_EQ(asked, c.asked) << c.state_reply.substr(0, 80);
  }
}

// The 13 in the header is exactly the length of {"live":"hi"}. The request is pinned as GET /state
// with only Host and Connection: close.
TEST(VoiceLiveTextTest, StopsReadingAtTheAnnouncedLength) {
  // The port keeps the connection open after its reply: the reading ends at Content-Length, not
  // at the 1 s deadline (which would give no text).
  OneConnection control("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"live\":\"hi\"}", /*hold_open=*/true);
  EXPECT_EQ(live_text(control.address()), "hi");
  EXPECT_EQ(control.received(),
            "GET /state HTTP/1.1\r\nHost: " + control.address() + "\r\nConnection: close\r\n\r\n");
}

// The state route takes the control address from its variable and returns the live text as the
// transcript. A host-name address gives an empty transcript, and the server still holds only the
// one request from the numeric address.
TEST(VoiceLiveTextTest, StateRouteUsesTheControlAddress) {
  VoiceEnv env;
  FakeHttpServer control([](const RecordedRequest&) { return ok(R"({"live":"dictated words"})"); });
  const std::string address = "127.0.0.1:" + std::to_string(control.port());
  ScopedEnv ctl("QUARN_VOICE_CTL", address.c_str());
  EXPECT_EQ(outcome("GET", "/api/voice/state"), R"({"muted":false,"transcript":"dictated words"})");
  // A host name never reaches the port.
  const std::string named = "localhost:" + std::to_string(control.port());
  ScopedEnv by_name("QUARN_VOICE_CTL", named.c_str());
  EXPECT_EQ(outcome("GET", "/api/voice/state"), R"({"muted":false,"transcript":""})");
  EXPECT_EQ(control.requests().size(), 1u);
}

}  // namespace
}  // namespace companion::voice
