/*
 * Runs the HTTP port end to end over a real loopback socket and compares whole replies byte for
 * byte. Each test starts a Speaker through fake_options over a shared Recorder, wraps it in a
 * Service that listens on a free port, and sends raw request bytes. The worker thread writes into
 * the Recorder while the test thread waits on it. The tests cover framing, the Host and Origin
 * guard, field checks, queue order and interruption, muting, model download, render rounding,
 * time-outs and clients that leave, the two thread lanes, render pruning, slow clients and
 * guess_lang.
 */
#include "voice/speech/speaker_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "common/durable_file.h"
#include "common/testing/scripted_server.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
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
  // Loopback requests are allowed, plus any page whose Origin is in `origins`; every other limit
  // keeps the ServeOptions defaults.
  explicit Service(Speaker speaker, std::vector<std::string> origins = {})
      : Service(std::move(speaker), ServeOptions{http::Guard{true, std::move(origins)}}) {}
  // Port 0 lets the system pick a free port. The guard's loopback flag is then taken from the
  // listener, so Host and Origin checks match the address actually bound.
  Service(Speaker speaker, ServeOptions options) {
    http::Listener listener = *http::listen_on("127.0.0.1:0");
    port_ = listener.port;
    options.guard.loopback = listener.loopback;
    // The server lives as long as the Service; destroying it stops serving, which ends each test's
    // port.
    server_ = serve(std::move(listener), speaker, options);
  }
  uint16_t port() const { return port_; }
  /// Sends `request` (then half-closes when `close_write`) and reads the reply to its end.
  std::string send(std::string_view request, bool close_write = true) const {
    // Renders pass false: their tests read the reply without half-closing first, so no client end
    // is signalled before the answer.
    return exchange(port(), request, close_write);
  }

 private:
  // Stays 0 only until the constructor has bound the listener.
  uint16_t port_ = 0;
  std::unique_ptr<common::http_server::Server> server_;
};

// The reply the service writes for every status except 403: the status is given whole ("200 OK"),
// the CORS header is always present, and Content-Length is the body's byte count.
std::string reply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Extra headers follow the default Host line, so a case that adds its own Host sends two;
// Content-Length is always exactly the body's size.
std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The state of an idle speaker started without a FirstRun: models report ready with empty
// progress.
const std::string kIdle =
    reply("200 OK", R"({"engine":"quarn-voice","models":"ready","progress":"","speaking":false,"text":""})");
// Refusal of a text that is missing, not a string, or blank after trimming.
const std::string kEmpty = reply("400 Bad Request", R"({"err":"empty"})");
// Any method or path that is not matched exactly gets an empty object.
const std::string kNotFound = reply("404 Not Found", "{}");
// Shared by zero, negative, out-of-float-range and underflowing speeds, which all end up refused.
const std::string kBadSpeed = reply("400 Bad Request", R"({"err":"speed must be a finite number above 0"})");

// Used to build texts of multibyte letters whose character count differs from their byte count.
std::string repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A refusal carries no Access-Control-Allow-Origin.
const std::string kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 19\r\nConnection: "
    "close\r\n\r\n{\"err\":\"forbidden\"}";

// One Speaker serves the whole table, so speech ids count up across the cases in the order they
// are sent; refused requests take no id.
TEST(SpeakerServiceTest, RepliesByteForByte) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)),
                  std::vector<std::string>{"https://app.quarn.example"});
  // Two replies written out in full, as a client sees them.
  EXPECT_EQ(service.send("GET /state HTTP/1.1\r\nHost: 127.0.0.1:8788\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
            "Content-Length: 82\r\nConnection: close\r\n\r\n"
            R"({"engine":"quarn-voice","models":"ready","progress":"","speaking":false,"text":""})");
  // A request with neither Host nor Origin passes the guard.
  EXPECT_EQ(service.send("POST /stop HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
            "Content-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}");

  // Eleven bytes of JSON around 1 MiB of text put the body just past kMaxBody (1 << 20), so it is
  // refused unread.
  const std::string big_text = R"({"text":")" + std::string(1 << 20, 'a') + R"("})";
  // Builds `n` header lines "X-0: value", "X-1: value" and so on.
  const auto headers = [](int n, const std::string& value) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": " + value + "\r\n";
    return out;
  };
  // A single head line over 8192 bytes trips the framer's limit; the 9000-byte case below does.
  const std::string kLineTooLong =
      reply("431 Request Header Fields Too Large", R"({"err":"request head line longer than 8192 bytes"})");
  // 101 extra lines trip this limit; so does the 130-line head of about 1 MiB, because its line
  // count is reached first.
  const std::string kTooManyHeaders =
      reply("431 Request Header Fields Too Large", R"({"err":"more than 100 header lines"})");
  // Notable cases in the table: an empty connection has an empty method and path, so it gets 404.
  // A body sent without Content-Length is never read, so its text is empty. "1x" parses to length
  // 0, and the later of two lengths wins. A short body followed by a half-close, like a request
  // line that is not UTF-8, gets no reply at all.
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
      {"body not JSON", post("/speak", "text=hello"),
       reply("400 Bad Request",
             R"({"err":"body is not JSON: [json.exception.parse_error.101] parse error at line 1, column 2: )"
             R"(syntax error while parsing value - invalid literal; last read: 'te'"})")},
      {"body over 1 MiB", post("/speak", big_text),
       reply("400 Bad Request", R"({"err":"body larger than 1048576 bytes"})")},
      {"speed of 0", post("/speak", R"({"text":"Hi.","speed":0})"), kBadSpeed},
      {"negative speed, render", post("/render", R"({"text":"Hi.","speed":-1.5})"),
       reply("400 Bad Request", R"({"err":"speed must be a finite number above 0","ok":false})")},
      {"speed past the float range", post("/speak", R"({"text":"Hi.","speed":1e308})"), kBadSpeed},
      {"speed just past the float range", post("/speak", R"({"text":"Hi.","speed":3.5e38})"), kBadSpeed},
      {"speed far below zero", post("/speak", R"({"text":"Hi.","speed":-1e308})"), kBadSpeed},
      {"speed too small for a float", post("/speak", R"({"text":"Hi.","speed":1e-50})"), kBadSpeed},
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
      {"header line too long", "GET /state HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n",
       kLineTooLong},
      {"too many headers", "GET /state HTTP/1.1\r\n" + headers(101, "1") + "\r\n", kTooManyHeaders},
      {"head over 1 MiB", "GET /state HTTP/1.1\r\n" + headers(130, std::string(8000, 'v')) + "\r\n",
       kTooManyHeaders},
      {"short body", "POST /speak HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"text\":", ""},
  };
  // The ids r1 to r3 expected above depend on this order.
  for (const auto& c : cases) EXPECT_EQ(service.send(c.request), c.reply) << c.name;
}

// Nesting past 256 levels is refused with the byte at which the reader stopped, and the service
// keeps answering afterwards.
TEST(SpeakerServiceTest, DeeplyNestedBodiesAreNotParsedAndTheServiceRunsOn) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)));
  // The 257th bracket is one level past 256, hence byte 257 in the first two cases.
  const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  const std::string in_text = R"({"text":"Hi.","voice":)" + arrays + "}";
  // Refused with what is wrong: the byte at which the reader gave up.
  const auto deep = [](int byte, bool render) {
    // Speak refusals carry only "err"; render refusals add "ok":false.
    return reply("400 Bad Request",
                 fmt::format(R"({{"err":"body is not JSON: syntax error at byte {}: arrays and objects nest )"
                             R"(deeper than 256"{}}})",
                             byte, render ? R"(,"ok":false)" : ""));
  };
  // In "nested field", the 22-byte prefix {"text":"Hi.","voice": sits at depth one, so the 256th
  // array's bracket at byte 278 is the first past the limit. In "nested objects", each {"a": is
  // five bytes, so the 257th object opens at byte 256 × 5 + 1 = 1281.
  struct Case {
    std::string name, request, reply;
  } cases[] = {
      {"speak, nested arrays", post("/speak", arrays), deep(257, false)},
      {"render, nested arrays", post("/render", arrays), deep(257, true)},
      {"nested field", post("/speak", in_text), deep(278, false)},
      {"nested objects",
       post("/speak",
            [] {
              std::string s;
              for (int i = 0; i < 50000; ++i) s += R"({"a":)";
              return s + "1" + std::string(50000, '}');
            }()),
       deep(1281, false)},
  };
  // Each case answers on its own connection; none leaves the service stuck.
  for (const auto& c : cases) EXPECT_EQ(service.send(c.request), c.reply) << c.name;
  // The service still answers normally after the deep bodies.
  EXPECT_EQ(service.send("GET /state HTTP/1.1\r\n\r\n"), kIdle);
}

// Checks how "queue" and "priority" place a job: only the JSON true counts for either field.
TEST(SpeakerServiceTest, QueueAndPriorityFields) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  // While hold_play is set, the first playback does not finish, so later jobs stay queued behind
  // it.
  rec->hold_play = true;
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)));
  // Waits for the English engine to load, so the first speech is not raced by the load.
  ASSERT_TRUE(rec->wait([&] { return !rec->loads.empty(); }));
  auto speak = [&](std::string_view body) { return service.send(post("/speak", body)); };
  // This speak has no "queue" field, so it interrupts and goes to the front; its voice name maps
  // to speaker id 10.
  speak(R"({"text":"One.","voice":"af_sky","speed":1.25})");
  ASSERT_TRUE(rec->wait([&] { return rec->playing == 1; }));
  EXPECT_EQ(rec->speakers, std::vector<int32_t>{10});
  // Queued at the back.
  speak(R"({"text":"Two.","queue":true})");
  // Queued at the front, ahead of "Two.".
  speak(R"({"text":"Three.","queue":true,"priority":true})");
  // A priority that is not a boolean counts as false, so this goes to the back.
  speak(R"({"text":"Four.","queue":true,"priority":"yes"})");
  // An interrupting request raises the playback's stop flag before it is answered.
  EXPECT_FALSE(rec->told_to_stop()) << "queued speech waits";
  // Nothing has finished playing while the hold is on.
  EXPECT_EQ(rec->played, std::vector<std::string>{});
  // State reports the job under way and its text.
  EXPECT_NE(service.send("GET /state HTTP/1.1\r\n\r\n").find(R"("speaking":true,"text":"One.")"),
            std::string::npos);
  // The string "true" is not the JSON value: this one interrupts and clears the queue.
  speak(R"({"text":"Five.","queue":"true"})");
  // Releasing the hold lets "One." end as stopped; "Five." then plays, and the three queued jobs
  // are gone.
  rec->set(&Recorder::hold_play, false);
  // The two plays recorded are "One." (stopped) and "Five.".
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 2; }));
  // Once the worker is idle nothing more will play: the queue was cleared.
  ASSERT_TRUE(common::test::wait_until([&] {
    return service.send("GET /state HTTP/1.1\r\n\r\n").find(R"("speaking":false)") != std::string::npos;
  }));
  EXPECT_EQ(rec->played, (std::vector<std::string>{"One. (stopped)", "Five."}));

  // Second round: "Six." plays, "Seven." goes to the back, and "Eight." jumps ahead of it.
  rec->set(&Recorder::hold_play, true);
  speak(R"({"text":"Six."})");
  ASSERT_TRUE(rec->wait([&] { return rec->playing == 1; }));
  speak(R"({"text":"Seven.","queue":true})");
  speak(R"({"text":"Eight.","queue":true,"priority":true})");
  rec->set(&Recorder::hold_play, false);
  // Five plays in all: the two from the first round plus Six, Eight and Seven.
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 5; }));
  // The order proves that priority puts a job at the front of the waiting queue without
  // interrupting what is playing.
  EXPECT_EQ(std::vector<std::string>(rec->played.begin() + 2, rec->played.end()),
            (std::vector<std::string>{"Six.", "Eight.", "Seven."}));
}

// Muting is read per request from a marker file under XDG_STATE_HOME, which points into the
// temporary folder here.
TEST(SpeakerServiceTest, NothingIsSpokenWhileMuted) {
  TempDir dir;
  // Points the state folder at the temporary folder, so the marker written below is the one the
  // service reads.
  common::test::ScopedEnv state("XDG_STATE_HOME", dir.path().c_str());
  auto rec = std::make_shared<Recorder>();
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)));
  // Writing the marker mutes the voice for every speak request that follows.
  common::test::write_text(dir / "quarn/voice-muted", "muted from the QUARN panel\n");
  // A muted speak is answered ok but queues nothing and takes no id.
  EXPECT_EQ(service.send(post("/speak", R"({"text":"Muted words.","queue":true})")),
            reply("200 OK", R"({"muted":true,"ok":true})"));
  // Field checks come before the mute check, so an empty text is still refused while muted.
  EXPECT_EQ(service.send(post("/speak", "{}")), kEmpty);
  // Removing the marker takes effect at the next request; no restart is needed.
  fs::remove(dir / "quarn/voice-muted");
  // This gets id r1, which shows the muted request took none.
  EXPECT_EQ(service.send(post("/speak", R"({"text":"Spoken.","queue":true})")),
            reply("200 OK", R"({"id":"r1","ok":true})"));
  // Jobs play in order, so a queued muted job would have played first.
  ASSERT_TRUE(rec->wait([&] { return !rec->played.empty(); }));
  EXPECT_EQ(rec->played, std::vector<std::string>{"Spoken."});
}

// The reply's seconds is the sound's length rounded to a tenth and written as the shortest decimal
// of the float.
TEST(SpeakerServiceTest, RenderReplyRoundsTheSeconds) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  rec->sound.assign(100, 0.1f);  // 100 samples at 1000 Hz, then 200 of silence: 0.3 s
  // The render folder does not exist beforehand; the first render creates it.
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)));
  // Passing false reads the render reply without half-closing first.
  const std::string got = service.send(post("/render", R"({"text":"Short."})"), false);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n";
  ASSERT_TRUE(got.starts_with(head)) << got;
  // The file lands in the render folder and is named render-…, as create_render_file makes it.
  const std::string prefix = R"({"ok":true,"path":")" + (dir / "render" / "render-").string();
  const size_t body = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(got.substr(body, prefix.size()), prefix) << got;
  EXPECT_TRUE(got.ends_with(R"(.wav","seconds":0.3})")) << got;

  rec->sound.assign(1, 0.1f);  // 0.201 s rounds to 0.2
  // One sample plus 200 silent samples at 1000 Hz is 0.201 s, which rounds to 0.2.
  EXPECT_TRUE(service.send(post("/render", R"({"text":"A."})"), false).ends_with(R"("seconds":0.2})"));
  // An error from the engine reaches the client as a 500 carrying the error's text.
  EXPECT_EQ(service.send(post("/render", R"({"text":"Broken."})"), false),
            reply("500 Internal Server Error", R"({"err":"tts: audio is null","ok":false})"));
}

// With models missing, state only reports them; speak and render start the download and answer 503
// with its progress.
TEST(SpeakerServiceTest, WhileModelsAreMissingSpeechIsRefusedAndTheDownloadStarts) {
  TempDir dir;
  const fs::path go = dir / "go";
  // The script blocks until the file "go" exists, so the download stays under way until the test
  // allows it to end.
  common::test::write_text(dir / "fetch", "#!/bin/sh\nwhile [ ! -e '" + go.string() +
                                              "' ]; do sleep 0.02; done\n"
                                              "echo 'kokoro installed'\n");
  ::chmod((dir / "fetch").c_str(), 0755);
  // Read by the download thread, which the test meets only through the stand-in's file.
  std::atomic<bool> present = false;
  // The models count as present only once `present` is set; the download thread reads that flag.
  auto first_run = FirstRun::make(
      {(dir / "fetch").string(), std::nullopt, std::nullopt, [&] { return present.load(); }}, false);
  auto rec = std::make_shared<Recorder>();
  Service service(Speaker::start_with_firstrun(
      first_run, dir / "render", [] { return std::optional<fs::path>("/kokoro"); }, fake_options(rec)));
  // Asking for state does not start a download: models stay "missing".
  EXPECT_EQ(service.send("GET /state HTTP/1.1\r\n\r\n"),
            reply("200 OK",
                  R"({"engine":"quarn-voice","models":"missing","progress":"","speaking":false,"text":""})"));
  // ensure_ready starts the download and reports it as "downloading".
  EXPECT_EQ(service.send(post("/speak", R"({"text":"Hi."})")),
            reply("503 Service Unavailable",
                  R"({"models":"downloading","progress":"starting model download..."})"));
  // The render refusal carries the same snapshot plus "ok":false.
  EXPECT_EQ(service.send(post("/render", R"({"text":"Hi."})")),
            reply("503 Service Unavailable",
                  R"({"models":"downloading","ok":false,"progress":"starting model download..."})"));
  EXPECT_EQ(service.send(post("/speak", "{}")), kEmpty) << "an empty text is refused first";
  // Stop needs no models and is answered at once.
  EXPECT_EQ(service.send("POST /stop HTTP/1.1\r\n\r\n"), reply("200 OK", R"({"ok":true})"));
  // The flag must be set before "go" exists, so that the finished download finds the models
  // present.
  present = true;
  common::test::write_text(go, "");
  // Blocks until FirstRun reports ready, so the next speak is taken.
  first_run->wait_until_ready();
  // This gets id r1 because the refused requests took no ids.
  EXPECT_EQ(service.send(post("/speak", R"({"text":"Hi."})")), reply("200 OK", R"({"id":"r1","ok":true})"));
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 1; }));
  // The worker waited for readiness and then loaded the English engine exactly once.
  EXPECT_EQ(rec->loads, std::vector<std::string>{"en-us"});
}

// Language codes are checked against kLanguages exactly; only accepted codes ever load an engine.
TEST(SpeakerServiceTest, OnlyLanguagesOfTheVoiceAreAcceptedAndGetEngines) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)));
  // English loads first whatever is asked.
  ASSERT_TRUE(rec->wait([&] { return !rec->loads.empty(); }));
  // The refusal quotes the value and lists every code in kLanguages, in order.
  auto refused = [](std::string_view lang, bool render) {
    const std::string body = "{\"err\":\"unsupported lang \\\"" + std::string(lang) +
                             "\\\" (one of en-us, en-gb, es, fr, hi, it, ja, pl, pt-br, zh)\"";
    return reply("400 Bad Request", body + (render ? R"(,"ok":false})" : "}"));
  };

  struct Case {
    std::string name, request, reply;
  } cases[] = {
      {"unknown code", post("/speak", R"({"text":"Hi.","lang":"xx"})"), refused("xx", false)},
      {"render, unknown code", post("/render", R"({"text":"Hi.","lang":"de"})"), refused("de", true)},
      {"letter case", post("/speak", R"({"text":"Hi.","lang":"EN-US"})"), refused("EN-US", false)},
      {"a voice name", post("/speak", R"({"text":"Hi.","lang":"af_sky"})"), refused("af_sky", false)},
      // A long value is quoted by its first 40 characters only.
      {"40 characters", post("/speak", R"({"text":"Hi.","lang":")" + std::string(40, 'z') + R"("})"),
       refused(std::string(40, 'z'), false)},
      {"a megabyte", post("/speak", R"({"text":"Hi.","lang":")" + std::string(1000000, 'q') + R"("})"),
       refused(std::string(40, 'q') + "\u2026", false)},
      {"two-byte letters", post("/render", R"({"text":"Hi.","lang":")" + repeat("\u0142", 41) + R"("})"),
       refused(repeat("\u0142", 40) + "\u2026", true)},
      {"Polish", post("/speak", R"({"text":"Hi.","lang":"pl","queue":true})"),
       reply("200 OK", R"({"id":"r1","ok":true})")},
      {"guessed", post("/speak", R"({"text":"Hi.","lang":"auto","queue":true})"),
       reply("200 OK", R"({"id":"r2","ok":true})")},
  };
  // "auto" with "Hi." is guessed as en-us, so it reuses the loaded engine.
  for (const auto& c : cases) EXPECT_EQ(service.send(c.request), c.reply) << c.name;
  // Fifty unsupported codes are refused and load nothing: the engine list below stays two long.
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(service.send(post("/speak", R"({"text":"Hi.","lang":"x)" + std::to_string(i) + R"("})")),
              refused("x" + std::to_string(i), false));
  // Both accepted speeches play.
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 2; }));
  // Only English and Polish engines were ever loaded.
  EXPECT_EQ(rec->loads, (std::vector<std::string>{"en-us", "pl"}));
}

// Text length is checked before the queue; interrupting speech always finds room because the queue
// is cleared first.
TEST(SpeakerServiceTest, TextLengthAndQueueAreBounded) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  rec->hold_play = true;
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)));
  ASSERT_TRUE(rec->wait([&] { return !rec->loads.empty(); }));
  // "Playing." leaves the queue when it starts, so the 32 jobs below fill kMaxQueue exactly, with
  // ids r2 to r33.
  EXPECT_EQ(service.send(post("/speak", R"({"text":"Playing."})")),
            reply("200 OK", R"({"id":"r1","ok":true})"));
  ASSERT_TRUE(rec->wait([&] { return rec->playing == 1; }));
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(service.send(post("/speak", R"({"text":"Queued.","queue":true})")),
              reply("200 OK", R"({"id":"r)" + std::to_string(i + 2) + R"(","ok":true})"));
  // Builds a body whose text is `n` 'a' bytes, with `extra` fields appended.
  auto text = [](size_t n, std::string_view extra = "") {
    return R"({"text":")" + std::string(n, 'a') + "\"" + std::string(extra) + "}";
  };
  const std::string too_long = R"({"err":"text too long: at most 10000 bytes")";
  const std::string full = R"({"err":"queue full: 32 jobs waiting")";
  struct Case {
    std::string name, request, reply;
  } cases[] = {
      {"speak, one byte over", post("/speak", text(10001)), reply("400 Bad Request", too_long + "}")},
      {"render, one byte over", post("/render", text(10001)),
       reply("400 Bad Request", too_long + R"(,"ok":false})")},
      {"speak at the limit, queue full", post("/speak", text(10000, R"(,"queue":true)")),
       reply("503 Service Unavailable", full + "}")},
      {"render, queue full", post("/render", text(5)),
       reply("503 Service Unavailable", full + R"(,"ok":false})")},
      {"white space around does not count",
       post("/speak", R"({"text":"  )" + std::string(10000, 'a') + R"(  ","queue":true})"),
       reply("503 Service Unavailable", full + "}")},
  };
  // Renders refused for a full queue are answered without waiting.
  for (const auto& c : cases) EXPECT_EQ(service.send(c.request, false), c.reply) << c.name;
  // Speech that interrupts empties the queue first, so it always finds room.
  EXPECT_EQ(service.send(post("/speak", R"({"text":"Now."})")), reply("200 OK", R"({"id":"r34","ok":true})"));
  rec->set(&Recorder::hold_play, false);
  // "Playing." ends stopped and "Now." plays; none of the 32 queued jobs does.
  ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 2; }));
  EXPECT_EQ(rec->played.back(), "Now.");
}

// A render given up by time-out, by a clean close or by a reset stops before its next sentence and
// leaves no file.
TEST(SpeakerServiceTest, ARenderWhoseClientLeftOrThatTimedOutStops) {
  enum class End { timed_out, closed, reset };
  for (const End end : {End::timed_out, End::closed, End::reset}) {
    SCOPED_TRACE(end == End::timed_out ? "timed out" : end == End::closed ? "client closed" : "client reset");
    TempDir dir;
    auto rec = std::make_shared<Recorder>();
    // With hold_say set, the engine holds after the first sentence is made, so the render is under
    // way when it is given up.
    rec->hold_say = true;
    // The second argument of fake_options is the render time-out: 200 ms makes the wait end, while
    // 10 s leaves it to the client.
    Service service(
        Speaker::start("/kokoro", dir / "render", fake_options(rec, end == End::timed_out ? 200ms : 10s)));
    const std::string request = post("/render", R"({"text":"First. Second."})");
    if (end == End::timed_out) {
      EXPECT_EQ(service.send(request, false),
                reply("500 Internal Server Error", R"({"err":"render timeout","ok":false})"));
      // Only the first sentence was made before the time-out.
      EXPECT_EQ(rec->said_so_far(), std::vector<std::string>{"First."});
    } else {
      common::UniqueFd client = test::connect_to(service.port());
      ASSERT_TRUE(test::send_all(client.get(), request));
      ASSERT_TRUE(rec->wait([&] { return rec->said.size() == 1; }));
      // The client's socket and the service's end of the connection among them.
      const size_t descriptors = common::test::descriptor_count();
      if (end == End::reset) {
        // A zero linger time makes the close send a reset instead of an orderly end.
        const linger abort{1, 0};
        ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      client = common::UniqueFd();
      // The service notices, gives up the render and closes its end too.
      EXPECT_TRUE(
          common::test::wait_until([&] { return common::test::descriptor_count() <= descriptors - 2; }));
    }
    rec->set(&Recorder::hold_say, false);
    // This gets r1, which shows the given-up render took no id from the speech counter.
    EXPECT_EQ(service.send(post("/speak", R"({"text":"After."})")),
              reply("200 OK", R"({"id":"r1","ok":true})"));
    ASSERT_TRUE(rec->wait([&] { return rec->played.size() == 1; }));
    // "After." follows "First." directly, so "Second." was never made.
    EXPECT_EQ(rec->said_so_far(), (std::vector<std::string>{"First.", "After."}))
        << "the second sentence is never made";
    std::error_code ec;
    // The folder is empty or was never created.
    EXPECT_TRUE(fs::is_empty(dir / "render", ec) || !fs::exists(dir / "render")) << "no file is left behind";
  }
}

// A half-close alone does not count as the client leaving, so the render runs to its end and is
// answered.
TEST(SpeakerServiceTest, ARenderWhoseClientClosedOnlyItsSendingSideIsAnswered) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  rec->hold_say = true;
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)));
  common::UniqueFd client = test::connect_to(service.port());
  ASSERT_TRUE(test::send_all(client.get(), post("/render", R"({"text":"First. Second."})")));
  ASSERT_TRUE(rec->wait([&] { return rec->said.size() == 1; }));
  ::shutdown(client.get(), SHUT_WR);
  // The start of the reply comes ahead once the service has seen the half-close.
  std::string start(9, '\0');
  // MSG_WAITALL blocks until all nine bytes arrive.
  ASSERT_EQ(::recv(client.get(), start.data(), start.size(), MSG_WAITALL), 9);
  EXPECT_EQ(start, "HTTP/1.1 ");
  // Releasing the hold lets the second sentence be made and the reply finish.
  rec->set(&Recorder::hold_say, false);
  const std::string whole = start + test::read_to_end(client.get()).value_or("");
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole;
  EXPECT_NE(whole.find(R"({"ok":true,"path":")"), std::string::npos) << whole;
  // Both sentences were made, so the render was not cut short.
  EXPECT_EQ(rec->said_so_far(), (std::vector<std::string>{"First.", "Second."}));
}

// Forty renders at once must each get their own file holding their own sound.
TEST(SpeakerServiceTest, ConcurrentRendersEachGetAFileWithTheirOwnAudio) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  // At 1000 Hz, the 200 ms of silence after each render is 200 samples.
  rec->rate = 1000;
  // "Job 17." sounds as the one sample 0.17: each file says whose it is.
  rec->sound_for = [](const std::string& text) {
    // "Job 17." gives substr(4) = "17.", which stoi reads as 17, so the sample is 0.17.
    return std::vector<float>{std::stoi(text.substr(4)) / 100.0f};
  };
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)));
  // Forty is more than the 8 render threads but within 8 running plus 56 waiting, so none is
  // refused.
  constexpr int kRenders = 40;
  std::vector<std::string> replies(kRenders);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRenders; ++i)
    clients.emplace_back([&, i] {
      replies[i] = service.send(post("/render", R"({"text":"Job )" + std::to_string(i) + R"(."})"), false);
    });
  for (auto& t : clients) t.join();
  std::set<std::string> paths;
  for (int i = 0; i < kRenders; ++i) {
    const size_t at = replies[i].find(R"("path":")");
    ASSERT_NE(at, std::string::npos) << replies[i];
    // The path runs from after "path":" (eight characters) up to the next quote.
    const std::string path = replies[i].substr(at + 8, replies[i].find('"', at + 8) - at - 8);
    paths.insert(path);
    const std::string wav = common::read_file(path);
    // 44 header bytes, the one sample, then 200 ms of silence at 1000 Hz.
    ASSERT_EQ(wav.size(), 44u + 2 * 201) << path;
    const auto sample =
        static_cast<int16_t>(static_cast<uint8_t>(wav[44]) | static_cast<uint8_t>(wav[45]) << 8);
    // Samples are scaled by 32767 and truncated; for job 17 that is 0.17 × 32767 ≈ 5570.4, written
    // as 5570.
    EXPECT_EQ(sample, static_cast<int16_t>(i / 100.0f * 32767)) << "reply " << i << " points at " << path;
  }
  // Every reply names a different file.
  EXPECT_EQ(paths.size(), static_cast<size_t>(kRenders));
}

// Renders run on their own lane, so state, stop and speak are answered while every render thread
// is busy.
TEST(SpeakerServiceTest, QuickRequestsAreAnsweredWhileRendersHoldEveryRenderThread) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  // The first render holds its thread inside the engine; later renders wait for the engine behind
  // it.
  rec->hold_say = true;  // the first render holds the engine; every later one waits behind it
  ServeOptions options;
  options.workers = 1;
  options.render_workers = 2;
  // Two renders may run and one may wait; the fourth is refused at once.
  options.render_waiting = 1;
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)), options);
  // One render more than may run or wait: exactly one of them is refused at once.
  std::vector<common::UniqueFd> renders;
  for (int i = 0; i < 4; ++i) {
    renders.push_back(test::connect_to(service.port()));
    ASSERT_TRUE(test::send_all(renders.back().get(), post("/render", R"({"text":"Long."})")));
  }
  ASSERT_TRUE(rec->wait([&] { return rec->said.size() == 1; }));
  // Both render threads are taken and a render waits for one: the quick lane still answers.
  EXPECT_EQ(test::exchange_within(service.port(), "GET /state HTTP/1.1\r\n\r\n", 10s), kIdle);
  EXPECT_EQ(test::exchange_within(service.port(), post("/stop", ""), 10s), reply("200 OK", R"({"ok":true})"));
  // The speech only queues and takes id r1, the first speech id of this service.
  EXPECT_EQ(
      test::exchange_within(service.port(), post("/speak", R"({"text":"Meanwhile.","queue":true})"), 10s),
      reply("200 OK", R"({"id":"r1","ok":true})"));

  rec->set(&Recorder::hold_say, false);
  std::vector<std::future<std::optional<std::string>>> replies;
  for (auto& fd : renders)
    replies.push_back(std::async(std::launch::async, [fd = fd.get()] { return test::read_to_end(fd); }));
  int rendered = 0;
  int refused = 0;
  for (auto& r : replies) {
    const std::optional<std::string> got = r.get();
    ASSERT_TRUE(got.has_value());
    if (got->find(R"("ok":true)") != std::string::npos) ++rendered;
    // The number in the refusal is render_workers plus render_waiting: 2 + 1 = 3.
    if (*got ==
        reply("503 Service Unavailable", R"({"err":"too many renders: 3 running or waiting","ok":false})"))
      ++refused;
  }
  // Three renders finish once the engine is released; one was refused.
  EXPECT_EQ(rendered, 3);
  EXPECT_EQ(refused, 1);
}

// Writing a render prunes the folder: files over a day old go, then everything beyond the newest
// 100, and only regular files named render-*.wav are touched.
TEST(SpeakerServiceTest, OldRenderFilesAreRemovedWhenANewOneIsWritten) {
  TempDir dir;
  const fs::path render = dir / "render";
  fs::create_directories(render);
  // Already 0700, the mode the folder is given when it is made private.
  fs::permissions(render, fs::perms::owner_all, fs::perm_options::replace);
  const auto now = fs::file_time_type::clock::now();
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    common::test::write_text(render / name, "old");
    fs::last_write_time(render / name, now - age);
  };
  // 25 to 27 hours old: past a day, so they are removed.
  for (int i = 0; i < 3; ++i) make("render-" + std::to_string(i) + ".wav", std::chrono::hours(25 + i));
  // Ages of 10 to 119 s, so a lower i is newer; with the new render, only i < 99 fit in the newest
  // 100.
  for (int i = 0; i < 110; ++i)
    make("render-fresh-" + std::to_string(i) + ".wav", std::chrono::seconds(10 + i));
  // Two days old, but its name does not match, so it stays.
  make("notes.txt", std::chrono::hours(48));
  // A folder with a render name is not a regular file, so it stays.
  fs::create_directory(render / "render-folder.wav");
  auto rec = std::make_shared<Recorder>();
  Service service(Speaker::start("/kokoro", render, fake_options(rec)));
  const std::string got = service.send(post("/render", R"({"text":"New."})"), false);
  ASSERT_NE(got.find(R"("ok":true)"), std::string::npos) << got;

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(render)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left.count("notes.txt"), 1u) << "only render files are removed";
  EXPECT_EQ(left.count("render-folder.wav"), 1u) << "only files are removed";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(left.count("render-" + std::to_string(i) + ".wav"), 0u) << "over a day old";
  // The new file and the 99 newest of the others stay.
  for (int i = 0; i < 110; ++i)
    EXPECT_EQ(left.count("render-fresh-" + std::to_string(i) + ".wav"), i < 99 ? 1u : 0u) << i;
  // The new render, the 99 newest fresh files, notes.txt and the folder: 102 entries.
  EXPECT_EQ(left.size(), 100u + 2);
}

// The head deadline covers the whole head, so clients that trickle bytes are cut off and free
// their connection slots.
TEST(SpeakerServiceTest, SlowClientsAreCutOffSoTheNextIsAnswered) {
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  ServeOptions options;
  // Four connection slots against six slow clients.
  options.max_connections = 4;
  // Each trickling client is closed once 300 ms pass without a complete head.
  options.head_time = 300ms;
  Service service(Speaker::start("/kokoro", dir / "render", fake_options(rec)), options);
  // More slow clients than connections are served at once: each keeps sending, so only the
  // deadline on the whole request ends them.
  test::Tricklers slow(service.port(), 6, 100ms);
  // The stop gets a free slot and is answered within a second.
  EXPECT_EQ(test::exchange_within(service.port(), "POST /stop HTTP/1.1\r\n\r\n", 1s),
            reply("200 OK", R"({"ok":true})"));
}

TEST(SpeakerServiceTest, GuessLang) {
  // The rule traced: one mark in 40 letters decides "pl" ("ą" plus 39 'a' is 40 × 1 ≥ 40). With 41
  // letters, 40 < 41, so it falls to the word rules. Without marks, more than three listed words
  // are needed, so "nie czy jest" is en-us. With a mark, two words are enough: "że tylko" plus 200
  // 'x' is pl. Punctuation around a word is stripped, but "nieczy" is no word. An empty text
  // counts one letter and no marks, so it is en-us.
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
  // A given code other than "auto" or empty is returned unchecked, even one the service would
  // refuse.
  for (const auto& c : cases) EXPECT_EQ(guess_lang(c.text, c.lang), c.want) << c.text;
}

}  // namespace
}  // namespace voice::speaker
