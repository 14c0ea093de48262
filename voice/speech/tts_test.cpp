/*
 * Tests the Kokoro client and the speaking probe, first against fake HTTP servers that record each
 * request and answer with scripted bytes, then against the project's own speech service. One test
 * checks the exact request line, body and header order; another drives good, malformed, refused
 * and unreachable replies through speak and stop; another checks that the probe matches only its
 * literal marker; the last runs speak, probe and stop against a Speaker whose fake playback is
 * held, so that the stop lands mid-play.
 */
#include "voice/speech/tts.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "common/testing/fake_http_server.h"
#include "common/testing/temp_dir.h"
#include "voice/speech/speaker.h"
#include "voice/speech/speaker_service.h"
#include "voice/testing/fake_speech.h"

namespace voice {
namespace {

using common::test::FakeHttpServer;
using common::test::RecordedRequest;

TEST(TtsTest, RequestsCarryTheAddressAndTheSpeakBody) {
  FakeHttpServer server([](const RecordedRequest&) {
    return FakeHttpServer::reply(200, "application/json", R"({"id":"r7","ok":true})");
  });
  const std::string address = "localhost:" + std::to_string(server.port());
  const auto client = tts::Kokoro::make(address);
  auto id = client.speak("Say \"hi\".");
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, "r7");
  ASSERT_TRUE(client.stop().has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/speak");
  // json_quote escapes the inner quotes, and the keys come out in the order the format string in
  // speak fixes.
  EXPECT_EQ(requests[0].body, R"({"lang":"auto","queue":true,"text":"Say \"hi\".","voice":"af_heart"})");
  // The whole list is compared in order, so an extra header, a reordering or an Accept line fails
  // the test; 68 is the byte length of the body above.
  const std::vector<std::pair<std::string, std::string>> headers = {{"host", address},
                                                                    {"content-type", "application/json"},
                                                                    {"content-length", "68"},
                                                                    {"connection", "close"}};
  EXPECT_EQ(requests[0].headers, headers);
  EXPECT_EQ(requests[1].target, "/stop");
  EXPECT_EQ(requests[1].body, "{}");
}

// A 200 reply without a string "id" gives an empty id rather than an error, because speak parses
// with exceptions off and falls back to "".
TEST(TtsTest, RepliesAndFailures) {
  struct Case {
    std::string name, raw;
    std::string speak;  // the id, or "error: ..." for an error
  } cases[] = {
      {"no id", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}", ""},
      {"id not a string", "HTTP/1.1 200 OK\r\n\r\n{\"id\":5}", ""},
      {"body not JSON", "HTTP/1.1 200 OK\r\n\r\nr1", ""},
      {"body not UTF-8", "HTTP/1.1 200 OK\r\n\r\n\xff", ""},
      {"refused", "HTTP/1.1 503 Service Unavailable\r\n\r\n{}", "error: kokoro 503"},
      // Replies that are not HTTP fail with the client library's words.
      {"status line only", "HTTP/1.1 200", "error: Empty reply from server"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "error: Received HTTP/0.9 when not allowed"},
      {"status not a number", "HTTP/1.1 abc OK\r\n\r\n", "error: Unsupported HTTP version in response"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, so each speak sees only its own scripted reply.
    FakeHttpServer server([&](const RecordedRequest&) { return c.raw; });
    const auto got = tts::Kokoro::make("127.0.0.1:" + std::to_string(server.port())).speak("Hi.");
    // Folding an error into "error: ..." lets one comparison cover both outcomes.
    EXPECT_EQ(got.has_value() ? *got : "error: " + got.error(), c.speak) << c.name;
  }
  // Nothing listens on a port that was just freed.
  uint16_t port;
  {
    FakeHttpServer gone([](const RecordedRequest&) { return std::string(); });
    port = gone.port();
  }
  // The port closed with `gone` at the end of the block, so the connect itself fails.
  const auto refused = tts::Kokoro::make("127.0.0.1:" + std::to_string(port)).stop();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("Couldn't connect to server"), std::string::npos) << refused.error();
  // With no reply, kokoro_state gives nothing, value_or turns that into "", and "" holds no
  // marker.
  EXPECT_FALSE(kokoro_speaking("127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(tts::Kokoro::make("no-such-host.invalid:1").stop().has_value());
}

TEST(TtsTest, SpeakingProbeLooksForTheMarkerOnly) {
  struct Case {
    std::string raw;
    bool speaking;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n{\"speaking\":true,\"text\":\"Hi.\"}", true},
      {"HTTP/1.1 200 OK\r\n\r\n{\"speaking\": true}", true},
      {"HTTP/1.1 200 OK\r\n\r\n{\"speaking\" : true}", false},
      {"HTTP/1.1 200 OK\r\n\r\n{\"speaking\":false}", false},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n{\"speaking\":true}", true},
      {"", false},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const RecordedRequest&) { return c.raw; });
    // The space before the colon in the third case misses both spellings the probe looks for; the
    // 503 case still counts because kokoro_state keeps the body whatever the status.
    EXPECT_EQ(kokoro_speaking("127.0.0.1:" + std::to_string(server.port())), c.speaking) << c.raw;
    // One probe makes exactly one GET, with no retry.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/state");
  }
}

TEST(TtsTest, AgainstOurOwnService) {
  common::test::TempDir dir;
  auto rec = std::make_shared<test::Recorder>();
  // Playback then spins until its stop flag rises, so the job stays "speaking" until stop is
  // called.
  rec->hold_play = true;
  // Port 0 lets the system pick a free port, read back before the service starts.
  auto listener = *http::listen_on("127.0.0.1:0");
  const std::string address = "127.0.0.1:" + std::to_string(listener.port);
  const Speaker speaker = Speaker::start("/kokoro", dir / "render", test::fake_options(rec));
  const auto server = speaker::serve(std::move(listener), speaker, {});
  const auto client = tts::Kokoro::make(address);
  // Text that is only whitespace is refused with 400, which speak reports as "kokoro 400".
  EXPECT_EQ(client.speak(" \n ").error(), "kokoro 400");
  EXPECT_FALSE(kokoro_speaking(address));
  // The first accepted job gets the id "r1".
  EXPECT_EQ(*client.speak("Hello."), "r1");
  EXPECT_TRUE(kokoro_speaking(address));
  // The worker may still be loading its engine; a stop before it plays would drop the job.
  EXPECT_TRUE(rec->wait([&] { return rec->playing == 1; }));
  EXPECT_TRUE(client.stop().has_value());
  EXPECT_TRUE(rec->wait([&] { return rec->played.size() == 1; }));
  // The fake play adds " (stopped)" when its flag was raised, which shows that stop reached the
  // playback in progress.
  EXPECT_EQ(rec->played, std::vector<std::string>{"Hello. (stopped)"});
}

}  // namespace
}  // namespace voice
