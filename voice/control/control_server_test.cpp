/*
 * Tests serve_control over real loopback sockets and compares each whole reply, headers included,
 * so any change to header order, the CORS lines or the JSON key order breaks them. The Control
 * fixture binds a free port, copies the listener's loopback flag into the guard as control_server
 * does, and keeps the server alive until the test ends. The cases cover reporting the state, the
 * two switching prefixes, guard refusals, head size limits, a silent client, slow clients and a
 * download that must start only once.
 */
#include "voice/control/control_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <atomic>

#include <thread>

#include "common/durable_file.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "voice/control/firstrun.h"
#include "voice/testing/raw_http.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using common::test::write_text;
using test::exchange;
using namespace std::chrono_literals;

/// The control port on a free loopback port, until the test ends.
class Control {
 public:
  // Port 0 lets the system choose a free port, and the bound one is read back from the listener;
  // the dereference takes binding on loopback to succeed.
  explicit Control(ControlShared shared) {
    http::Listener listener = *http::listen_on("127.0.0.1:0");
    port_ = listener.port;
    // serve_control does not set the guard's loopback flag itself, so the fixture copies it here,
    // the same step control_server takes before serving.
    shared.guard.loopback = listener.loopback;
    server_ = serve_control(std::move(listener), std::move(shared));
  }
  uint16_t port() const { return port_; }
  // With close_write left true the client finishes its side after the request, so the server
  // judges the head at once; passing false keeps the connection open and the answer waits for the
  // 2 s head deadline.
  std::string send(std::string_view request, bool close_write = true) const {
    return exchange(port_, request, close_write);
  }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<common::http_server::Server> server_;
};

// The expected 200 reply, byte for byte in the server's header order, with the two CORS lines that
// only a 403 leaves out.
std::string reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
         "Access-Control-Allow-Methods: GET, POST\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Created as present, so the state starts Ready and POST /on never runs the fetch command, because
// on_voice_on returns unless the state is Missing or Failed.
std::shared_ptr<FirstRun> ready_models() {
  return FirstRun::make({"/nonexistent/fetch", std::nullopt, std::nullopt, [] { return true; }}, true);
}

TEST(ControlServerTest, EveryRequestGetsTheStateAndTwoLinesSwitchIt) {
  auto on = std::make_shared<std::atomic<bool>>(false);
  auto live = std::make_shared<LiveText>();
  live->text = "fix the \"login\" bug";
  // The guard lists one extra web origin; the fixture then sets its loopback flag from the
  // listener.
  Control control({on, live, ready_models(), http::Guard{true, {"https://app.quarn.example"}}});
  // Keys come out sorted (live, models, on, progress) and the quotes in the live text are escaped
  // in the JSON.
  const std::string off =
      reply(R"({"live":"fix the \"login\" bug","models":"ready","on":false,"progress":""})");
  const std::string on_ =
      reply(R"({"live":"fix the \"login\" bug","models":"ready","on":true,"progress":""})");
  // A refusal carries no CORS lines; 19 is the length of {"err":"forbidden"}.
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nCache-Control: "
      "no-store\r\nContent-Length: 19\r\n"
      "Connection: close\r\n\r\n{\"err\":\"forbidden\"}";
  // A 431 still carries the CORS lines, since only a 403 status drops them.
  const auto too_large = [](std::string_view body) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\n"
           "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST\r\nCache-Control: "
           "no-store\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  };
  std::string many_headers;
  // 101 header lines, one past the 100 that the framer accepts.
  for (int i = 0; i < 101; ++i) many_headers += "X-" + std::to_string(i) + ": 1\r\n";
  // One reply written out in full.
  EXPECT_EQ(control.send("GET /state HTTP/1.1\r\nHost: 127.0.0.1:8802\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: GET, POST\r\nCache-Control: no-store\r\nContent-Length: 74\r\n"
            "Connection: close\r\n\r\n"
            R"({"live":"fix the \"login\" bug","models":"ready","on":false,"progress":""})");
  // The cases share `on` and run in order, so each expected state follows from the cases before
  // it: "/only" and "/offset" switch by prefix, "POST /of" and lower-case "post" switch nothing,
  // and a refused request leaves the state as the previous case set it.
  struct Case {
    std::string name, request, reply;
  } cases[] = {
      {"root", "GET / HTTP/1.1\r\n\r\n", off},
      {"unknown path", "DELETE /everything HTTP/1.1\r\n\r\n", off},
      {"empty request", "", off},
      {"preflight", "OPTIONS /on HTTP/1.1\r\nOrigin: http://localhost:3000\r\n\r\n", off},
      {"lower-case post", "post /on HTTP/1.1\r\n\r\n", off},
      {"POST /of is neither", "POST /of HTTP/1.1\r\n\r\n", off},
      {"on", "POST /on HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", on_},
      {"off", "POST /off HTTP/1.1\r\n\r\n", off},
      {"/only begins with /on", "POST /only HTTP/1.1\r\n\r\n", on_},
      {"/offset begins with /off", "POST /offset HTTP/1.1\r\n\r\n", off},
      {"on with a query, no line end", "POST /on?x=1", on_},
      {"bare /off, no line end", "POST /off", off},
      {"Host of another site", "POST /on HTTP/1.1\r\nHost: rebind.evil.example:8802\r\n\r\n", forbidden},
      {"other Origin", "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n",
       forbidden},
      {"listed Origin", "POST /on HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://app.quarn.example\r\n\r\n",
       on_},
      {"loopback Origin", "POST /off HTTP/1.1\r\nHost: localhost\r\nOrigin: http://127.0.0.1:5173\r\n\r\n",
       off},
      {"header line too long", "POST /on HTTP/1.1\r\nCookie: " + std::string(9000, 'c') + "\r\n\r\n",
       too_large(R"({"err":"request head line longer than 8192 bytes"})")},
      {"request line too long", "POST /on?" + std::string(9000, 'x') + " HTTP/1.1\r\n\r\n",
       too_large(R"({"err":"request head line longer than 8192 bytes"})")},
      {"too many headers", "POST /on HTTP/1.1\r\n" + many_headers + "\r\n",
       too_large(R"({"err":"more than 100 header lines"})")},
  };
  // Each case opens its own connection, since the server closes every connection after one reply.
  for (const auto& c : cases) EXPECT_EQ(control.send(c.request), c.reply) << c.name;
  // The last case that switches is the loopback Origin's POST /off; the three refused as too large
  // never reach answer, so the flag stays off.
  EXPECT_FALSE(on->load());
}

TEST(ControlServerTest, ASilentClientIsAnsweredAfterTwoSeconds) {
  auto on = std::make_shared<std::atomic<bool>>(true);
  Control control({on, std::make_shared<LiveText>(), ready_models(), http::Guard{}});
  // The client sends nothing and keeps writing open, so the reply comes only when the 2 s head
  // deadline passes and the empty head is judged as it is.
  EXPECT_EQ(control.send("", false), reply(R"({"live":"","models":"ready","on":true,"progress":""})"));
}

TEST(ControlServerTest, SlowClientsDoNotHoldBackTheNext) {
  auto on = std::make_shared<std::atomic<bool>>(true);
  Control control({on, std::make_shared<LiveText>(), ready_models(), http::Guard{}});
  // While these slow connections stay open, the mute must still be answered within 1 s, half the
  // head deadline.
  test::Tricklers slow(control.port(), 5, 100ms);
  // The companion's mute must get through at once.
  EXPECT_EQ(test::exchange_within(control.port(), "POST /off HTTP/1.1\r\n\r\n", 1s),
            reply(R"({"live":"","models":"ready","on":false,"progress":""})"));
}

// The fetch script appends "run" to the runs file each time it starts, prints one progress line,
// then waits for the go file, which keeps the download in progress while POST /on is sent again.
TEST(ControlServerTest, PostOnTwiceStartsOneDownload) {
  TempDir dir;
  const fs::path go = dir / "go", runs = dir / "runs";
  write_text(dir / "fetch", "#!/bin/sh\necho run >> '" + runs.string() +
                                "'\necho 'fetching kokoro'\n"
                                "while [ ! -e '" +
                                go.string() + "' ]; do sleep 0.02; done\n");
  ::chmod((dir / "fetch").c_str(), 0755);
  // Asked on the download's thread.
  std::atomic<bool> present = false;
  // Passing false makes the state start as Missing, so the first POST /on starts the download.
  auto first_run = FirstRun::make(
      {(dir / "fetch").string(), std::nullopt, std::nullopt, [&] { return present.load(); }}, false);
  auto on = std::make_shared<std::atomic<bool>>(false);
  Control control({on, std::make_shared<LiveText>(), first_run, http::Guard{}});
  EXPECT_EQ(control.send("GET /state HTTP/1.1\r\n\r\n"),
            reply(R"({"live":"","models":"missing","on":false,"progress":""})"));
  EXPECT_EQ(control.send("POST /on HTTP/1.1\r\n\r\n"),
            reply(R"({"live":"","models":"downloading","on":true,"progress":"starting model download..."})"));
  // Progress is set from the download's thread, so the test polls until the script's line has been
  // read.
  EXPECT_TRUE(common::test::wait_until([&] { return first_run->snapshot().progress == "fetching kokoro"; }));
  // The state is now Downloading, so this second POST /on returns early in on_voice_on and starts
  // no second run.
  EXPECT_EQ(control.send("POST /on HTTP/1.1\r\n\r\n"),
            reply(R"({"live":"","models":"downloading","on":true,"progress":"fetching kokoro"})"));
  // `present` must be true before the script can end: if the check ran first, the download would
  // end Failed with "models still missing after fetch".
  present = true;
  write_text(go, "");
  first_run->wait_until_ready();
  EXPECT_EQ(control.send("POST /on HTTP/1.1\r\n\r\n"),
            reply(R"({"live":"","models":"ready","on":true,"progress":"fetching kokoro"})"));
  // A single "run" line proves that the script was started exactly once across three POST /on
  // requests.
  EXPECT_EQ(common::read_file(runs), "run\n");
}

}  // namespace
}  // namespace voice
