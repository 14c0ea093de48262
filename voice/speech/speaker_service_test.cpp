#include "voice/speech/speaker_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>

#include "common/testing/temp_dir.h"
#include "voice/speech/speaker.h"
#include "voice/testing/fake_speech.h"
#include "voice/testing/raw_http.h"

namespace voice::speaker {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using test::exchange;
using test::fake_options;
using test::Recorder;
using namespace std::chrono_literals;

/// The service on a free loopback port, over a Speaker, until the test ends.
class Service {
 public:
  explicit Service(Speaker speaker, std::vector<std::string> origins = {})
      : listener_(*http::listen_on("127.0.0.1:0")), speaker_(std::move(speaker)) {
    thread_ = std::thread([this, origins] {
      serve(listener_, speaker_, {http::Guard{listener_.loopback, origins}});
    });
  }
  ~Service() {
    ::shutdown(listener_.socket.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return listener_.port; }
  std::string send(std::string_view request) const { return exchange(port(), request); }

 private:
  http::Listener listener_;
  Speaker speaker_;
  std::thread thread_;
};

std::string reply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

const std::string kIdle =
    reply("200 OK", R"({"engine":"quarn-voice","models":"ready","progress":"","speaking":false,"text":""})");
const std::string kEmpty = reply("400 Bad Request", R"({"err":"empty"})");
const std::string kNotFound = reply("404 Not Found", "{}");
const std::string kForbidden = reply("403 Forbidden", R"({"err":"forbidden"})");

TEST(SpeakerServiceTest, RepliesByteForByte) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)),
                  {"https://app.quarn.example"});
  // Two replies written out in full, as a client sees them.
  EXPECT_EQ(service.send("GET /state HTTP/1.1\r\nHost: 127.0.0.1:8788\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
            "Content-Length: 82\r\nConnection: close\r\n\r\n"
            R"({"engine":"quarn-voice","models":"ready","progress":"","speaking":false,"text":""})");
  EXPECT_EQ(service.send("POST /stop HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
            "Content-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}");

  const std::string big_text = R"({"text":")" + std::string(1 << 20, 'a') + R"("})";
  struct Case {
    std::string name, request, reply;
  } cases[] = {
      {"state with a query", "GET /state?verbose=1 HTTP/1.1\r\n\r\n", kIdle},
      {"bare LF lines", "GET /state HTTP/1.1\nHost: localhost\n\n", kIdle},
      {"empty connection", "", kNotFound},
      {"lower-case method", "get /state HTTP/1.1\r\n\r\n", kNotFound},
      {"path case", "GET /State HTTP/1.1\r\n\r\n", kNotFound},
      {"no preflight", "OPTIONS /speak HTTP/1.1\r\n\r\n", kNotFound},
      {"unknown path", "POST /speak/now HTTP/1.1\r\n\r\n", kNotFound},
      {"stop with a body", post("/stop", "{}"), reply("200 OK", R"({"ok":true})")},
      {"speak without Content-Length", "POST /speak HTTP/1.1\r\n\r\n{\"text\":\"Hi.\"}", kEmpty},
      {"render without Content-Length", "POST /render HTTP/1.1\r\n\r\n{\"text\":\"Hi.\"}",
       reply("400 Bad Request", R"({"err":"empty","ok":false})")},
      {"blank text", post("/speak", R"({"text":" \t\u00a0 "})"), kEmpty},
      {"text not a string", post("/speak", R"({"text":5})"), kEmpty},
      {"body not JSON", post("/speak", "text=hello"), kEmpty},
      {"body over 1 MiB", post("/speak", big_text), kEmpty},
      {"speak", post("/speak", R"({"text":"Hello there.","voice":"af_sky","speed":1})"),
       reply("200 OK", R"({"id":"r1","ok":true})")},
      {"plus sign, upper-case header",
       "POST /speak HTTP/1.1\r\nCONTENT-LENGTH: +15\r\n\r\n{\"text\":\"Hey.\"}",
       reply("200 OK", R"({"id":"r2","ok":true})")},
      {"unparsable length", "POST /speak HTTP/1.1\r\nContent-Length: 1x\r\n\r\n{\"text\":\"Hey.\"}", kEmpty},
      {"later length wins",
       "POST /speak HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 15\r\n\r\n{\"text\":\"Hey.\"}",
       reply("200 OK", R"({"id":"r3","ok":true})")},
      {"loopback Host names",
       post("/stop", "", "Host: [::1]:8788\r\nHost: LOCALHOST\r\nHost: 127.9.0.1:1\r\n"),
       reply("200 OK", R"({"ok":true})")},
      {"Host of another site", post("/stop", "", "Host: quarn.evil.example\r\n"), kForbidden},
      {"Host that resolves to loopback by name",
       "GET /state HTTP/1.1\r\nHost: localhost.evil.example:8788\r\n\r\n", kForbidden},
      {"loopback Origin", post("/stop", "", "Origin: http://localhost:5173\r\n"),
       reply("200 OK", R"({"ok":true})")},
      {"listed Origin", post("/stop", "", "Origin: https://app.quarn.example\r\n"),
       reply("200 OK", R"({"ok":true})")},
      {"other Origin", "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n",
       kForbidden},
      {"Origin null", post("/speak", R"({"text":"Hi."})", "Origin: null\r\n"), kForbidden},
      {"request line not UTF-8", "GET /st\xff\xfe HTTP/1.1\r\n\r\n", ""},
      {"header line too long", "GET /state HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n", ""},
      {"too many headers",
       "GET /state HTTP/1.1\r\n" +
           [] {
             std::string h;
             for (int i = 0; i < 101; ++i) h += "X-" + std::to_string(i) + ": 1\r\n";
             return h;
           }() +
           "\r\n",
       ""},
      {"short body", "POST /speak HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"text\":", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(service.send(c.request), c.reply) << c.name;
}

TEST(SpeakerServiceTest, QueueAndPriorityFields) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  rec->hold_play = true;
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)));
  ASSERT_TRUE(rec->wait([&] { return !rec->loads.empty(); }));
  auto speak = [&](std::string_view body) { return service.send(post("/speak", body)); };
  speak(R"({"text":"One.","voice":"af_sky","speed":1.25})");
  ASSERT_TRUE(rec->wait([&] { return rec->playing == 1; }));
  EXPECT_EQ(rec->speakers, std::vector<int32_t>{10});
  speak(R"({"text":"Two.","queue":true})");
  speak(R"({"text":"Three.","queue":true,"priority":true})");
  speak(R"({"text":"Four.","queue":true,"priority":"yes"})");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec->played, std::vector<std::string>{}) << "queued speech waits";
  EXPECT_NE(service.send("GET /state HTTP/1.1\r\n\r\n").find(R"("speaking":true,"text":"One.")"),
            std::string::npos);
  // The string "true" is not the JSON value: this one interrupts and clears the queue.
  speak(R"({"text":"Five.","queue":"true"})");
  rec->set(&Recorder::hold_play, false);
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec->played, (std::vector<std::string>{"One. (stopped)", "Five."}));

  rec->set(&Recorder::hold_play, true);
  speak(R"({"text":"Six."})");
  ASSERT_TRUE(rec->wait([&] { return rec->playing == 1; }));
  speak(R"({"text":"Seven.","queue":true})");
  speak(R"({"text":"Eight.","queue":true,"priority":true})");
  rec->set(&Recorder::hold_play, false);
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 5; }));
  EXPECT_EQ(std::vector<std::string>(rec->played.begin() + 2, rec->played.end()),
            (std::vector<std::string>{"Six.", "Eight.", "Seven."}));
}

TEST(SpeakerServiceTest, NothingIsSpokenWhileMuted) {
  TempDir dir;
  common::test::ScopedEnv state("XDG_STATE_HOME", dir.path().c_str());
  auto rec = std::make_shared<Recorder>();
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)));
  common::test::write_text(dir / "quarn/voice-muted", "muted from the QUARN panel\n");
  EXPECT_EQ(service.send(post("/speak", R"({"text":"Muted words.","queue":true})")),
            reply("200 OK", R"({"muted":true,"ok":true})"));
  EXPECT_EQ(service.send(post("/speak", "{}")), kEmpty);
  fs::remove(dir / "quarn/voice-muted");
  EXPECT_EQ(service.send(post("/speak", R"({"text":"Spoken.","queue":true})")),
            reply("200 OK", R"({"id":"r1","ok":true})"));
  // Jobs play in order, so a queued muted job would have played first.
  ASSERT_TRUE(rec->wait([&] { return !rec->played.empty(); }));
  EXPECT_EQ(rec->played, std::vector<std::string>{"Spoken."});
}

TEST(SpeakerServiceTest, RenderReplyRoundsTheSeconds) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  rec->sound.assign(100, 0.1f);  // 100 samples at 1000 Hz, then 200 of silence: 0.3 s
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)));
  const std::string got = service.send(post("/render", R"({"text":"Short."})"));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n";
  ASSERT_TRUE(got.starts_with(head)) << got;
  const std::string prefix = R"({"ok":true,"path":")" + (dir / "render" / "render-").string();
  const size_t body = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(got.substr(body, prefix.size()), prefix) << got;
  EXPECT_TRUE(got.ends_with(R"(.wav","seconds":0.3})")) << got;

  rec->sound.assign(1, 0.1f);  // 0.201 s rounds to 0.2
  EXPECT_TRUE(service.send(post("/render", R"({"text":"A."})")).ends_with(R"("seconds":0.2})"));
  EXPECT_EQ(service.send(post("/render", R"({"text":"Broken."})")),
            reply("500 Internal Server Error", R"({"err":"tts: audio is null","ok":false})"));
}

TEST(SpeakerServiceTest, WhileModelsAreMissingSpeechIsRefusedAndTheDownloadStarts) {
  TempDir dir;
  const fs::path go = dir / "go";
  common::test::write_text(dir / "fetch", "#!/bin/sh\nwhile [ ! -e '" + go.string() +
                                              "' ]; do sleep 0.02; done\n"
                                              "echo 'kokoro installed'\n");
  ::chmod((dir / "fetch").c_str(), 0755);
  bool present = false;
  auto first_run =
      FirstRun::make({(dir / "fetch").string(), std::nullopt, std::nullopt, [&] { return present; }}, false);
  auto rec = std::make_shared<Recorder>();
  Service service(Speaker::start_with_firstrun(
      first_run, dir / "render", [] { return std::optional<fs::path>("/kokoro"); }, fake_options(rec)));
  EXPECT_EQ(service.send("GET /state HTTP/1.1\r\n\r\n"),
            reply("200 OK",
                  R"({"engine":"quarn-voice","models":"missing","progress":"","speaking":false,"text":""})"));
  EXPECT_EQ(service.send(post("/speak", R"({"text":"Hi."})")),
            reply("503 Service Unavailable",
                  R"({"models":"downloading","progress":"starting model download..."})"));
  EXPECT_EQ(service.send(post("/render", R"({"text":"Hi."})")),
            reply("503 Service Unavailable",
                  R"({"models":"downloading","ok":false,"progress":"starting model download..."})"));
  EXPECT_EQ(service.send(post("/speak", "{}")), kEmpty) << "an empty text is refused first";
  EXPECT_EQ(service.send("POST /stop HTTP/1.1\r\n\r\n"), reply("200 OK", R"({"ok":true})"));
  present = true;
  common::test::write_text(go, "");
  first_run->wait_until_ready();
  EXPECT_EQ(service.send(post("/speak", R"({"text":"Hi."})")), reply("200 OK", R"({"id":"r1","ok":true})"));
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 1; }));
  EXPECT_EQ(rec->loads, std::vector<std::string>{"en-us"});
}

TEST(SpeakerServiceTest, GuessLang) {
  struct Case {
    std::string text;
    std::optional<std::string> lang;
    std::string want;
  } cases[] = {
      {"Hello there.", std::nullopt, "en-us"},
      {"Hello there.", "de", "de"},
      {"Hello there.", "whatever", "whatever"},
      {"Hello there.", "auto", "en-us"},
      {"Hello there.", "", "en-us"},
      {"Zażółć gęślą jaźń", std::nullopt, "pl"},
      // One mark in 41 letters is under 1 in 40; one in 40 is enough.
      {"ą" + std::string(40, 'a'), std::nullopt, "en-us"},
      {"ą" + std::string(39, 'a'), std::nullopt, "pl"},
      {"ZAŻÓŁĆ", std::nullopt, "pl"},
      {"nie czy jest teraz", std::nullopt, "pl"},
      {"nie czy jest", std::nullopt, "en-us"},
      {"Nie! czy, jest: teraz?", std::nullopt, "pl"},
      {"nieczy jest teraz tak", std::nullopt, "en-us"},
      {"że tylko " + std::string(200, 'x'), std::nullopt, "pl"},
      {"że " + std::string(200, 'x'), std::nullopt, "en-us"},
      {"", std::nullopt, "en-us"},
      {"ą", std::nullopt, "pl"},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_lang(c.text, c.lang), c.want) << c.text;
}

}  // namespace
}  // namespace voice::speaker
