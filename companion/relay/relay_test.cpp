// `connect` against the loopback relay: the real program, a real WebSocket, real timings.

#include "companion/relay/relay.h"

#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/durable_file.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/testing/loopback_port.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "companion/relay/relay_frames.h"
#include "companion/testing/dev_relay.h"
#include "companion/testing/sandbox.h"

namespace companion::relay {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::DevRelay;
using test::Sandbox;
using namespace std::chrono_literals;

// The bearer token the loopback relay expects. The first test checks that the handshake carried
// it.
const std::string kToken = test::kDevRelayToken;

// One sandboxed companion and its relay. box must be declared before relay because relay is built
// from box.root(). The child starts only in start() or when a test assigns it, so a test can
// change box.env first.
struct Agent {
  Sandbox box;
  DevRelay relay{box.root()};
  fs::path credentials;
  std::unique_ptr<common::Child> child;

  Agent() {
    // The credentials name the relay's origin, so the companion connects to this loopback relay
    // and nowhere else.
    credentials =
        box.write_credentials("device.json", relay.origin(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    // The station manager finds no multiplexer anywhere.
    box.env["PATH"] = "/usr/bin:/bin";
  }
  // Returns only after the relay reports a live connection. If none comes, it prints the
  // companion's stderr with the failure.
  void start() {
    child = box.start_logged({"connect", "--credentials", credentials.string()});
    EXPECT_TRUE(relay.wait_until([](const json& s) { return s["connected"] == true; })) << box.output("err");
  }
  // Matches anywhere in the whole stderr so far, so a line printed earlier also satisfies a later
  // wait for the same text.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return common::test::wait_until([&] { return box.output("err").find(text) != std::string::npos; }, limit);
  }
};

// One connection covers the handshake headers, an early ping, routed answers and errors, a
// malformed rpc kept as one failed request, the startup text, and a silent SIGINT exit.
TEST(ConnectTest, AuthenticatesPingsAndAnswers) {
  Agent agent;
  agent.start();
  json s = agent.relay.state();
  EXPECT_EQ(s["authorization"], "Bearer " + kToken);
  EXPECT_EQ(s["path"], "/api/device/relay");
  // A ping goes out right after connecting.
  EXPECT_TRUE(agent.relay.wait_until([](const json& st) { return st["pings"].get<int>() >= 1; }, 3s));

  // The relay assigns request ids, and "dev-1" is the id of its first request here.
  EXPECT_EQ(agent.relay.rpc("GET", "/api/tools/status"),
            json::parse(R"({"body":{},"id":"dev-1","status":200,"type":"response"})"));
  EXPECT_EQ(agent.relay.rpc("get", "/api/files")["body"],
            json::parse(R"({"error":"Device operation not allowed"})"));
  // The tools status route matches its path exactly, so a query makes it unclaimed, and the
  // request falls through the chain to the final refusal.
  EXPECT_EQ(agent.relay.rpc("GET", "/api/tools/status?x=1")["body"]["error"], "Device operation not allowed");
  EXPECT_EQ(agent.relay.rpc("GET", "/api/terminals/right%3Apty%3A2/start")["body"]["error"],
            "Method not allowed");
  EXPECT_EQ(agent.relay.rpc("POST", "/api/terminals/ai%3Aleft%3A1/start", {{"cols", 501}})["body"]["error"],
            "Invalid terminal size");

  // An rpc frame without a method is one failed request, not a broken connection.
  agent.relay.call("POST", "/control/send", R"({"id":"","type":"rpc","path":"/x"})");
  // An error from `command` comes back as a status 400 response under the frame's own id, even an
  // empty one.
  EXPECT_TRUE(agent.relay.wait_until([](const json& st) {
    for (const auto& f : st["received"])
      if (f == R"({"body":{"error":"Method required"},"id":"","status":400,"type":"response"})") return true;
    return false;
  }));

  // Without QUARN_WORKSPACE, the workspace is a profiles directory under the sandbox home, and
  // stdout begins with its path.
  const fs::path workspace = agent.box.home() / ".local/share/quarn-companion/profiles";
  std::string out = agent.box.output("out");
  // rfind with position 0 equal to 0 is a prefix test.
  EXPECT_EQ(out.rfind("Workspace: " + workspace.string(), 0), 0u) << out;
  EXPECT_NE(out.find("\nKeep this window open. Ctrl+C disconnects Companion. Vornd terminals continue.\n"
                     "Paired computer connected. Terminal access is limited to its owning QUARN account.\n"),
            std::string::npos)
      << out;

  // Ctrl+C: exit code 0, nothing printed.
  std::string err_before = agent.box.output("err");
  agent.child->signal(SIGINT);
  // wait_for gives the exit code, 0 here.
  EXPECT_EQ(agent.child->wait_for(5s), 0);
  EXPECT_EQ(agent.box.output("err"), err_before);
}

// A station list sent first retries for seconds, yet the tools status reply sent after it arrives
// before it, so the two requests do not share one queue.
TEST(ConnectTest, SlowRequestsDoNotHoldBackFastOnes) {
  Agent agent;
  agent.start();
  // Listing stations with no multiplexer takes seconds of retries.
  agent.relay.call("POST", "/control/send",
                   R"({"id":"slow","type":"rpc","method":"GET","path":"/api/terminals"})");
  json fast = agent.relay.rpc("GET", "/api/tools/status");
  EXPECT_EQ(fast["status"], 200);
  auto slow_reply = [](const json& st) {
    for (const auto& f : st["received"])
      if (f.get<std::string>().find("\"id\":\"slow\"") != std::string::npos) return true;
    return false;
  };
  // Checked right after the fast reply, before any waiting.
  EXPECT_FALSE(slow_reply(agent.relay.state()));  // the fast reply overtook it
  EXPECT_TRUE(agent.relay.wait_until(slow_reply, 20s));
}

// Forty long requests go out before one quick stat. The stat must still answer within a second,
// and the overflow of long requests must be refused at once instead of queued.
TEST(ConnectTest, SlowStationListsNeitherDelayAStatNorPileUp) {
  Agent agent;
  agent.start();
  // Listing stations with no multiplexer takes seconds of retries; 40 of them are more than the
  // long-running workers and more than one connection may have in flight.
  for (int i = 0; i < 40; ++i)
    agent.relay.call(
        "POST", "/control/send",
        fmt::format(R"({{"id":"slow-{}","type":"rpc","method":"GET","path":"/api/terminals"}})", i));
  // The sends are in order, so the stat comes after all of them.
  const auto start = std::chrono::steady_clock::now();
  json stat = agent.relay.rpc("GET", "/api/files/stat?path=");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(stat["status"], 200) << stat;

  auto refused = [](const json& st) {
    int n = 0;
    for (const auto& f : st["received"]) {
      json frame = common::parse_json(f.get<std::string>());
      if (frame["body"].value("error", "") == "Too many requests in progress. Try again shortly.") ++n;
    }
    return n;
  };
  // Of 40 station lists, 8 are refused, so 32 were taken in before the stat's reply was read.
  EXPECT_EQ(refused(agent.relay.state()), 8);
}

TEST(ConnectTest, PaymentRoutesAnswerThroughTheRelay) {
  Agent agent;
  const fs::path workspace = agent.box.root() / "ws";
  common::test::write_text(workspace / "bank" / "feb.csv",
                           "Date,Description,Amount\n03/02/2024,Invoice INV-7 thanks,120.00\n");
  agent.box.env["QUARN_WORKSPACE"] = workspace.string();
  agent.start();

  // Before any account is connected, status reports nothing connected and no paid invoices.
  json status = agent.relay.rpc("GET", "/api/payments/stripe/status");
  EXPECT_EQ(status["status"], 200);
  EXPECT_EQ(status["body"], json::parse(R"({"connected":false,"key_hint":null,"last_error":null,
    "last_poll_at":null,"mode":null,"ok":true,"paid_count":0,"poll_interval_secs":180})"));
  json link =
      agent.relay.rpc("POST", "/api/payments/link", {{"invoiceNumber", "INV-7"}, {"amountPence", 12000}});
  // Making a payment link needs a connected account, so this request is refused with status 400.
  EXPECT_EQ(link["status"], 400);
  EXPECT_EQ(link["body"], json::parse(R"({"error":"Connect your Stripe account first in Connections."})"));
  // Payment routes refuse a query on this path with their own message, not the chain's final
  // refusal.
  EXPECT_EQ(agent.relay.rpc("GET", "/api/payments/paid?x=1")["body"]["error"],
            "Payment query/fragment not allowed");

  json matched = agent.relay.rpc(
      "POST", "/api/payments/statement/match",
      {{"path", "bank/feb.csv"}, {"invoices", {{{"invoiceNumber", "INV-7"}, {"amountPence", 12000}}}}});
  EXPECT_EQ(matched["status"], 200) << matched.dump();
  EXPECT_EQ(matched["body"]["newly_paid"], json::parse(R"([{"amount":12000,"currency":"gbp",
    "invoiceNumber":"INV-7","paidAt":"2024-02-03T12:00:00Z","sessionId":"stmt:bank/feb.csv"}])"));
  // The paid list holds exactly what the statement match recorded.
  EXPECT_EQ(agent.relay.rpc("GET", "/api/payments/paid")["body"]["paid"], matched["body"]["newly_paid"]);

  // Recorded in the device's own payment folder.
  const fs::path profiles = agent.box.home() / ".local/state/quarn-companion/profiles";
  std::vector<fs::path> recorded;
  for (const auto& entry : fs::directory_iterator(profiles))
    if (fs::exists(entry.path() / "payments" / "paid-invoices.json")) recorded.push_back(entry.path());
  EXPECT_EQ(recorded.size(), 1u);

  json disconnected = agent.relay.rpc("POST", "/api/payments/stripe/disconnect");
  EXPECT_EQ(disconnected["status"], 200);
  // Disconnecting still reports paid_count 1, so the recorded payments survive it.
  EXPECT_EQ(disconnected["body"]["paid_count"], 1);
}

// The frame goes out as raw text so the duplicate "label" reaches the companion's parser. The
// parser keeps the last value but notes the repeat, and the push route reads that note and
// refuses, writing no file.
TEST(ConnectTest, PushTargetsRefuseAMemberNamedTwiceAndStayOwnerOnly) {
  Agent agent;
  const fs::path workspace = agent.box.root() / "ws";
  fs::create_directories(workspace);
  agent.box.env["QUARN_WORKSPACE"] = workspace.string();
  agent.start();
  // The frame keeps only the last "label"; the route still sees that the target named it twice.
  agent.relay.call(
      "POST", "/control/send",
      R"({"id":"twice","type":"rpc","method":"POST","path":"/api/push/targets","body":)"
      R"({"targets":[{"id":"human:chat:1","label":"Ann","label":"Bob","notify_sorvia":true}]}})");
  EXPECT_TRUE(agent.relay.wait_until([](const json& st) {
    for (const auto& f : st["received"])
      if (f == R"({"body":{"error":"duplicate field `label`"},"id":"twice","status":400,"type":"response"})")
        return true;
    return false;
  }));
  EXPECT_FALSE(fs::exists(workspace / ".quarn/push-targets.json"));

  // The same target with a single label is stored. The checks below show the directory is created
  // owner-only (rwx) and the file owner read and write only.
  json stored =
      agent.relay.rpc("POST", "/api/push/targets",
                      {{"targets", {{{"id", "human:chat:1"}, {"label", "Ann"}, {"notify_sorvia", true}}}}});
  EXPECT_EQ(stored["body"], json::parse(R"({"count":1,"ok":true})")) << stored.dump();
  EXPECT_EQ(fs::status(workspace / ".quarn").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(workspace / ".quarn/push-targets.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// Each frame-level fault, first an unknown type and then an oversized frame, ends the connection
// with its message on stderr, and the companion reconnects: the count goes to 2, then 3. A normal
// close with code 1000 prints "Relay closed" and is also followed by a reconnect.
TEST(ConnectTest, BadFramesEndTheConnectionAndItComesBack) {
  Agent agent;
  agent.start();
  agent.relay.call("POST", "/control/send", R"({"id":"a","type":"bogus"})");
  EXPECT_TRUE(agent.wait_for_stderr(
      "Device transport interrupted (Unknown relay operation); reconnecting in five seconds.\n"));
  EXPECT_TRUE(
      agent.relay.wait_until([](const json& s) { return s["connections"] == 2 && s["connected"] == true; }));
  // One byte over kMaxFrameBytes is refused by size before any parsing, so the message is about
  // size even though spaces alone are not JSON.
  agent.relay.call("POST", "/control/send", std::string(kMaxFrameBytes + 1, ' '));
  EXPECT_TRUE(agent.wait_for_stderr(
      "Device transport interrupted (Relay frame exceeds limit); reconnecting in five seconds.\n"));
  EXPECT_TRUE(
      agent.relay.wait_until([](const json& s) { return s["connections"] == 3 && s["connected"] == true; }));
  agent.relay.call("POST", "/control/close?code=1000");
  EXPECT_TRUE(
      agent.wait_for_stderr("Device transport interrupted (Relay closed); reconnecting in five seconds.\n"));
}

// A lone surrogate in a file write and an out-of-range number in a payment body each fail only
// their own request with a 400 carrying the parser's message. The connection count stays at 1 and
// later requests are answered.
TEST(ConnectTest, AValueNoReaderCanHoldIsAnsweredAndTheConnectionStays) {
  Agent agent;
  agent.start();
  const std::string frames[] = {
      R"({"id":"cut","type":"rpc","method":"PUT","path":"/api/files","body":{"path":"a.txt","content":"\ud83d"}})",
      R"({"id":"huge","type":"rpc","method":"POST","path":"/api/payments/link","body":{"amountPence":1e400}})",
  };
  for (const std::string& frame : frames) agent.relay.call("POST", "/control/send", frame);
  auto answered = [](const json& st, const std::string& id) -> json {
    for (const auto& f : st["received"]) {
      json frame = common::parse_json(f.get<std::string>());
      if (frame["id"] == id) return frame;
    }
    return nullptr;
  };
  ASSERT_TRUE(agent.relay.wait_until(
      [&](const json& st) { return !answered(st, "cut").is_null() && !answered(st, "huge").is_null(); }));
  const json state = agent.relay.state();
  EXPECT_EQ(
      answered(state, "cut"),
      (json{{"body", {{"error", "Request cannot be read: a lone surrogate escape (\\ud83d) in a string."}}},
            {"id", "cut"},
            {"status", 400},
            {"type", "response"}}));
  EXPECT_EQ(answered(state, "huge")["body"]["error"],
            "Request cannot be read: the number 1e400 is out of range.");
  EXPECT_EQ(state["connections"], 1);
  EXPECT_EQ(agent.relay.rpc("GET", "/api/tools/status")["status"], 200);
}

TEST(ConnectTest, AFrameNestedTooDeeplyEndsOnlyThatConnection) {
  Agent agent;
  agent.start();
  // 100,000 nested arrays: 200 kB, far below the frame limit, and deep enough to exhaust the
  // stack of any recursive walk over it.
  const std::string deep = R"({"id":"deep","type":"rpc","method":"PUT","path":"/api/files","body":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  // Sent through the control endpoint, which passes the text on to the companion.
  agent.relay.call("POST", "/control/send", deep);
  // A frame the JSON reader refuses ends its connection like any other syntax error; the agent
  // lives, comes back and answers. The 68-byte prefix holds the object (depth 1); byte 324 is the
  // 256th '[' after it, depth 257.
  EXPECT_TRUE(
      agent.wait_for_stderr("Device transport interrupted (syntax error at byte 324: arrays and objects "
                            "nest deeper than 256); reconnecting in five seconds.\n"))
      << agent.box.output("err");
  // A connection count of 2 shows the companion reconnected within the same process, not that it
  // was restarted.
  EXPECT_TRUE(
      agent.relay.wait_until([](const json& s) { return s["connections"] == 2 && s["connected"] == true; }));
  EXPECT_EQ(agent.relay.rpc("GET", "/api/tools/status")["status"], 200);
}

// The relay's own control endpoint parses bodies with a depth limit too: it answers 400 naming the
// 256 limit and keeps serving, and with no companion started it reports zero connections.
TEST(DevRelayTest, RefusesADeeplyNestedControlBodyAndKeepsServing) {
  Sandbox box;
  DevRelay relay{box.root()};
  const std::string deep = R"({"method":"PUT","path":"/api/files","body":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  common::HttpResponse refused = relay.call("POST", "/control/rpc", deep);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("nest deeper than 256"), std::string::npos) << refused.body;
  EXPECT_EQ(relay.state()["connections"], 0);
}

// A close with code 1008 makes the companion check whether it was revoked. An unconfirmed answer
// only reconnects. Once the relay is set to answer 401, the next 1008 close ends the program with
// exit code 1.
TEST(ConnectTest, PolicyCloseChecksRevocation) {
  Agent agent;
  agent.start();
  agent.relay.call("POST", "/control/close?code=1008");
  EXPECT_TRUE(
      agent.wait_for_stderr("Policy close was not confirmed as revoke; reconnecting in five seconds.\n"));
  EXPECT_TRUE(
      agent.relay.wait_until([](const json& s) { return s["connections"] == 2 && s["connected"] == true; }));

  agent.relay.call("POST", "/control/me?status=401");
  agent.relay.call("POST", "/control/close?code=1008");
  EXPECT_EQ(agent.child->wait_for(20s), 1);
  std::string err = agent.box.output("err");
  // 57 is the length of that final line, newline included, so this checks it is the last thing
  // printed.
  EXPECT_EQ(err.substr(err.size() - 57), "Error: DEVICE_REVOKED: this computer is no longer paired\n");
}

// A second connect with the same credentials fails to take the lock. It exits 1 with nothing on
// stdout, and the first companion keeps its single connection.
TEST(ConnectTest, OneCompanionPerCredentials) {
  Agent agent;
  agent.start();
  auto second = agent.box.run({"connect", "--credentials", agent.credentials.string()});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err,
            "Error: This paired device already has a running companion. Close it before starting another.\n\n"
            "Caused by:\n    lock acquisition failed because the operation would block\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(agent.relay.rpc("GET", "/api/tools/status")["status"], 200);  // the first one is undisturbed
  EXPECT_EQ(agent.relay.state()["connections"], 1);
}

// A refused handshake is retried, not fatal. The inner scope ends that agent before the second
// checks that a plain http origin is retried with "Secure server required".
TEST(ConnectTest, RefusedOrInsecureServersAreRetried) {
  {
    Agent agent;
    agent.relay.call("POST", "/control/reject?status=401");
    agent.child = agent.box.start_logged({"connect", "--credentials", agent.credentials.string()});
    EXPECT_TRUE(agent.wait_for_stderr("Device transport interrupted (Could not connect paired device: "));
    // wait_for returns nullopt while the child is still running after 100 ms.
    EXPECT_EQ(agent.child->wait_for(100ms), std::nullopt);  // a refused handshake never ends the program
  }
  Agent agent;
  fs::path insecure =
      agent.box.write_credentials("v6.json", "http://[::1]:9/", "67e55044-10b1-426f-9247-bb680e5fe0c8");
  agent.child = agent.box.start_logged({"connect", "--credentials", insecure.string()});
  EXPECT_TRUE(agent.wait_for_stderr(
      "Device transport interrupted (Secure server required); reconnecting in five seconds.\n"));
}

/// A connected agent whose sandbox holds the vornd stand-in beside the program, with one shell
/// station started through the relay.
struct TerminalAgent : Agent {
  // Copies the vornd program beside the companion and gives it a TMPDIR inside the sandbox, so its
  // client processes carry the sandbox path that clients() looks for. It then connects and starts
  // station right:pty:1, which the destructor stops.
  TerminalAgent() {
    fs::copy_file(fs::path(QUARN_BIN_DIR) / "vornd", box.bin() / "vornd");
    fs::create_directories(box.root() / "tmp");
    box.env["TMPDIR"] = (box.root() / "tmp").string();
    start();
    // "%3A" is ':', so this path names station right:pty:1.
    EXPECT_EQ(relay.rpc("POST", "/api/terminals/right%3Apty%3A1/start")["status"], 200);
  }
  ~TerminalAgent() { relay.rpc("POST", "/api/terminals/right%3Apty%3A1/stop"); }
  void send(const json& frame) const { relay.call("POST", "/control/send", common::json_text(frame)); }
  /// Every stream body sent for a view so far.
  std::vector<json> bodies(const std::string& id) const {
    // Rereads the whole relay state on every call, so callers that poll it see each new frame.
    std::vector<json> out;
    const json state = relay.state();
    for (const auto& f : state["received"]) {
      json frame = json::parse(f.get<std::string>());
      if (frame["type"] == "stream" && frame["id"] == id) out.push_back(frame["body"]);
    }
    return out;
  }
  std::string output(const std::string& id) const {
    // Concatenates the decoded data of every "output" body. Data that does not decode adds nothing
    // and does not fail.
    std::string text;
    for (const auto& b : bodies(id))
      if (b["type"] == "output") text += common::base64_decode(b["data"].get<std::string>()).value_or("");
    return text;
  }
  bool wait_for_output(const std::string& id, const std::string& needle) const {
    return relay.wait_until([&](const json&) { return output(id).find(needle) != std::string::npos; });
  }
  /// The station's client processes (one per attached view).
  int clients() const {
    // Scans every process in /proc for a command line that mentions attach-session and the sandbox
    // root. A process that vanishes mid-scan throws on read and is skipped.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string cmdline;
      try {
        cmdline = common::read_file(entry.path() / "cmdline");
      } catch (const common::Error&) {
        continue;
      }
      // cmdline separates arguments with NUL bytes; turning them into spaces lets find match text
      // that spans arguments.
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      // The stand-in's client becomes `tmux ... attach-session` on the sandbox's socket.
      if (cmdline.find("attach-session") != std::string::npos &&
          cmdline.find(box.root().string()) != std::string::npos)
        ++count;
    }
    return count;
  }
  size_t threads() const {
    // Counts the companion's threads as the entries of /proc/<pid>/task.
    return static_cast<size_t>(std::distance(
        fs::directory_iterator("/proc/" + std::to_string(child->pid()) + "/task"), fs::directory_iterator()));
  }
};

// Terminal input travels as base64 in the body's data field. Raw text there is refused by the
// view, as the half-emoji test shows.
json input_frame(const std::string& id, std::string_view bytes) {
  return json{
      {"id", id}, {"type", "input"}, {"body", {{"type", "input"}, {"data", common::base64_encode(bytes)}}}};
}

// A ".started" stamp under .quarn/terminals makes the companion resume that station at startup:
// the file right-pty-2 corresponds to station right:pty:2. A later start then reports the stamp's
// text as started_at.
TEST(ConnectTest, ResumesStampedStations) {
  Agent agent;
  fs::copy_file(fs::path(QUARN_BIN_DIR) / "vornd", agent.box.bin() / "vornd");
  fs::create_directories(agent.box.root() / "tmp");
  agent.box.env["TMPDIR"] = (agent.box.root() / "tmp").string();
  const fs::path workspace = agent.box.root() / "ws";
  agent.box.env["QUARN_WORKSPACE"] = workspace.string();
  common::test::write_text(workspace / ".quarn/terminals/right-pty-2.started", "2026-01-01T00:00:00+00:00");
  agent.start();
  EXPECT_TRUE(agent.wait_for_stderr("Resumed 1 QUARN terminal(s) in Vornd.\n", 5s))
      << agent.box.output("err");
  // The server is back (its workspace is made by the next start, which keeps the stamp).
  json started = agent.relay.rpc("POST", "/api/terminals/right%3Apty%3A2/start")["body"];
  EXPECT_EQ(started["started_at"], "2026-01-01T00:00:00+00:00");
  agent.relay.rpc("POST", "/api/terminals/right%3Apty%3A2/stop");
}

// With the workspace's inbox a symlink to a directory outside it, only the upload routes refuse.
// Stat and tools status still answer, and the sweep of abandoned uploads logs its reason exactly
// once.
TEST(ConnectTest, AnInboxThatIsALinkLeavesOnlyTheUploadRoutesRefusing) {
  Agent agent;
  const fs::path workspace = agent.box.root() / "ws";
  agent.box.env["QUARN_WORKSPACE"] = workspace.string();
  fs::create_directories(workspace);
  fs::create_directories(agent.box.root() / "elsewhere");
  fs::create_directory_symlink("../elsewhere", workspace / "inbox");
  agent.start();
  json stat = agent.relay.rpc("GET", "/api/files/stat?path=");
  EXPECT_EQ(stat["status"], 200) << stat;
  EXPECT_EQ(agent.relay.rpc("GET", "/api/tools/status")["status"], 200);
  EXPECT_EQ(agent.relay.rpc("GET", "/api/files/upload/status?id=0123456789abcdef")["body"]["error"],
            "Inbox is a symlink.");
  // The sweep of abandoned uploads said once why it did nothing.
  const std::string line = "Abandoned uploads were not removed: Inbox is a symlink.\n";
  const std::string err = agent.box.output("err");
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // The first and last positions are equal only if the line appears exactly once.
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
}

// A new view's first stream body is a replay. Typed input comes back as output. An input body of
// the wrong type gets an error on that view without closing it. Detach ends the view's client and
// threads while the station keeps running.
TEST(TerminalViewTest, AttachTypeDetach) {
  TerminalAgent agent;
  const size_t threads_before = agent.threads();
  agent.send(json{{"id", "v1"}, {"type", "attach"}, {"station", "right:pty:1"}});
  ASSERT_TRUE(agent.relay.wait_until([&](const json&) { return !agent.bodies("v1").empty(); }))
      << agent.box.output("err") << agent.relay.state().dump().substr(0, 2000);
  EXPECT_EQ(agent.bodies("v1").front()["type"], "replay");
  // The shell expands $((40+2)), so finding "hi-42" shows the command ran rather than just being
  // echoed as typed.
  agent.send(input_frame("v1", "echo hi-$((40+2))\r"));
  EXPECT_TRUE(agent.wait_for_output("v1", "hi-42")) << agent.output("v1");
  // A bad input is answered on the view, which stays usable.
  agent.send(json{{"id", "v1"}, {"type", "input"}, {"body", {{"type", "bogus"}}}});
  agent.send(input_frame("v1", "echo again-$((1+1))\r"));
  EXPECT_TRUE(agent.wait_for_output("v1", "again-2"));
  bool refused = false;
  for (const auto& b : agent.bodies("v1"))
    refused = refused || b == json{{"message", "Invalid terminal input"}, {"type", "error"}};
  EXPECT_TRUE(refused);
  // One attached view means exactly one client process.
  EXPECT_EQ(agent.clients(), 1);

  agent.send(json{{"id", "v1"}, {"type", "detach"}});
  EXPECT_TRUE(agent.relay.wait_until([&](const json&) { return agent.clients() == 0; }, 5s));
  // No reader or writer left behind. (A thread reaping the station's server start may still have
  // been counted before, so fewer is fine.)
  EXPECT_LE(agent.threads(), threads_before);
  json listed = agent.relay.rpc("GET", "/api/terminals")["body"];
  ASSERT_EQ(listed.size(), 1u);  // the session keeps running
  EXPECT_EQ(listed[0]["station_id"], "right:pty:1");
  // Input and detach for unknown views change nothing.
  agent.send(input_frame("nobody", "x"));
  agent.send(json{{"id", "nobody"}, {"type", "detach"}});
  EXPECT_TRUE(agent.bodies("nobody").empty());
  // Frames for unknown views leave the single connection in place.
  EXPECT_EQ(agent.relay.state()["connections"], 1);
}

TEST(TerminalViewTest, HalfAnEmojiInAnInputKeepsTheConnection) {
  TerminalAgent agent;
  agent.send(json{{"id", "v"}, {"type", "attach"}, {"station", "right:pty:1"}});
  ASSERT_TRUE(agent.relay.wait_until([&](const json&) { return !agent.bodies("v").empty(); }));
  // Text cut in the middle of an emoji, sent as it is rather than as base64: the lone surrogate
  // reads as U+FFFD, and only the view hears that the data is no base64.
  agent.relay.call("POST", "/control/send",
                   R"({"id":"v","type":"input","body":{"type":"input","data":"echo half \ud83d\r"}})");
  // Symbol 32 is the space at offset 4 of "echo half ...", the first character that base64 does
  // not allow.
  const json not_base64{{"message", "Invalid symbol 32, offset 4."}, {"type", "error"}};
  EXPECT_TRUE(agent.relay.wait_until([&](const json&) { return agent.bodies("v").back() == not_base64; }))
      << agent.relay.state().dump().substr(0, 2000);
  // The same text as a browser's encoder makes it (U+FFFD for the half) is typed, on the same
  // connection, and requests are still answered.
  agent.send(input_frame("v", "echo half-$((1+1)) \xEF\xBF\xBD\r"));
  EXPECT_TRUE(agent.wait_for_output("v", "half-2")) << agent.output("v");
  EXPECT_EQ(agent.relay.rpc("GET", "/api/tools/status")["status"], 200);
  EXPECT_EQ(agent.relay.state()["connections"], 1);
  EXPECT_EQ(agent.clients(), 1);
}

// Stopping the station ends the view's client. The next input on that view gets one "restarted"
// error and the view is forgotten, so a further input is ignored. Attaching a station that is not
// running, or one with an invalid id, gets its own error.
TEST(TerminalViewTest, AStoppedStationEndsItsViewAndTheNextInputSaysSo) {
  TerminalAgent agent;
  agent.send(json{{"id", "v"}, {"type", "attach"}, {"station", "right:pty:1"}});
  ASSERT_TRUE(agent.relay.wait_until([&](const json&) { return !agent.bodies("v").empty(); }));
  EXPECT_EQ(agent.relay.rpc("POST", "/api/terminals/right%3Apty%3A1/stop")["status"], 200);
  EXPECT_TRUE(agent.relay.wait_until([&](const json&) { return agent.clients() == 0; }, 8s));
  const json restarted{{"message", "Terminal view restarted. Reconnecting\xE2\x80\xA6"}, {"type", "error"}};
  agent.send(input_frame("v", "x"));
  EXPECT_TRUE(agent.relay.wait_until([&](const json&) { return agent.bodies("v").back() == restarted; }));
  agent.send(input_frame("v", "x"));  // forgotten now: ignored
  // A station that does not run cannot be attached.
  agent.send(json{{"id", "w"}, {"type", "attach"}, {"station", "right:pty:3"}});
  EXPECT_TRUE(agent.relay.wait_until([&](const json&) {
    auto b = agent.bodies("w");
    return !b.empty() &&
           b[0] == json{{"message", "Start this terminal before connecting."}, {"type", "error"}};
  }));
  // The frame loop takes frames in order and the one writer sends in order, so an answer to the
  // second input would have come before the attach's refusal.
  EXPECT_EQ(agent.bodies("v").back(), restarted);
  size_t count = 0;
  for (const auto& b : agent.bodies("v")) count += b == restarted;
  // Exactly one "restarted" body shows the second input after the stop was not answered.
  EXPECT_EQ(count, 1u);
  // Any other bind failure says what went wrong.
  agent.send(json{{"id", "x"}, {"type", "attach"}, {"station", "ai:left:9"}});
  EXPECT_TRUE(agent.relay.wait_until([&](const json&) {
    auto b = agent.bodies("x");
    return !b.empty() && b[0] == json{{"message", "Invalid terminal station"}, {"type", "error"}};
  }));
}

// A second attach reusing id "a" ends the connection with "Too many streams", and the connection's
// clients go with it. After the reconnect, 17 distinct ids also end it, and the seventeenth, v16,
// never receives a body.
TEST(TerminalViewTest, AtMostSixteenViewsWithDistinctIds) {
  TerminalAgent agent;
  agent.send(json{{"id", "a"}, {"type", "attach"}, {"station", "right:pty:1"}});
  agent.send(json{{"id", "a"}, {"type", "attach"}, {"station", "right:pty:1"}});
  EXPECT_TRUE(agent.wait_for_stderr(
      "Device transport interrupted (Too many streams); reconnecting in five seconds.\n"));
  // The connection's end took its views (and their clients) with it.
  EXPECT_TRUE(agent.relay.wait_until([&](const json&) { return agent.clients() == 0; }, 5s));
  EXPECT_TRUE(
      agent.relay.wait_until([](const json& s) { return s["connections"] == 2 && s["connected"] == true; }));
  for (int i = 0; i < 17; ++i)
    agent.send(json{{"id", fmt::format("v{}", i)}, {"type", "attach"}, {"station", "right:pty:1"}});
  // The expected text spans the end of the first message and the start of the next line, so it
  // matches only once a second "Too many streams" has been printed.
  EXPECT_TRUE(agent.wait_for_stderr(
      "(Too many streams); reconnecting in five seconds.\nDevice transport interrupted (Too many streams)"));
  EXPECT_EQ(agent.bodies("v16").size(), 0u);
}

// With a listener already on QUARN_VOICE_CTL, no voice program is started. With a closed port, the
// companion starts quarn-voice once, in a session of its own, and reaps it once it exits. Then
// mute, state, an unknown command and a spoken quote are answered through the relay.
TEST(ConnectTest, StartsTheVoiceProgramOnceAndAnswersVoiceRoutes) {
  Agent agent;
  const fs::path started = agent.box.root() / "voice-started";
  // The stand-in records each start (its pid, session and environment) in one line, then exits.
  agent.box.add_program("quarn-voice", fmt::format(R"(line="$$ $(cut -d' ' -f6 /proc/$$/stat) )"
                                                   R"($QUARN_VOICE_LISTEN $QUARN_VOICE_START_ON )"
                                                   R"($QUARN_VOICE_MODELS $QUARN_VOICE_ORIGINS")"
                                                   "\necho \"$line\" >> '{}'\n",
                                                   started.string()));
  agent.box.env["XDG_STATE_HOME"] = (agent.box.root() / "state").string();
  agent.box.env["QUARN_VOICE_ORIGINS"] = "http://localhost:5173";

  // A voice program already answers on the control address: none is started.
  common::test::LoopbackPort answering(true);
  // A port that accepts connections counts as a voice program that is already running.
  agent.box.env["QUARN_VOICE_CTL"] = answering.address();
  agent.box.env["LOCALAPPDATA"] = "/first-run";
  agent.start();
  agent.child->signal(SIGINT);
  EXPECT_EQ(agent.child->wait_for(5s), 0);

  // Nothing answers: the program beside the companion is started, detached, and reaped.
  common::test::LoopbackPort silent(false);
  agent.box.env["QUARN_VOICE_CTL"] = silent.address();
  agent.box.env["LOCALAPPDATA"] = "/local";
  // A fresh child with the same credentials, so the relay's connection count reaches 2.
  agent.child = agent.box.start_logged({"connect", "--credentials", agent.credentials.string()}, 1);
  EXPECT_TRUE(
      agent.relay.wait_until([](const json& s) { return s["connections"] == 2 && s["connected"] == true; }));
  EXPECT_TRUE(agent.relay.wait_until([&](const json&) { return fs::exists(started); }));
  std::istringstream lines(common::read_file(started));
  std::string pid, sid, listen, start_on, models, origins, more;
  // Fields split on whitespace. The sixth field of /proc/<pid>/stat is the session id, and any
  // seventh word would come from a second start line.
  lines >> pid >> sid >> listen >> start_on >> models >> origins >> more;
  // A session id equal to the pid shows the program leads its own session.
  EXPECT_EQ(sid, pid) << "a session of its own";
  EXPECT_EQ(listen, "0");
  EXPECT_EQ(start_on, "0");
  // The models path is built under LOCALAPPDATA, here "/local".
  EXPECT_EQ(models, "/local/quarn-voice/models");
  // The relay's origin ends in '/', which is dropped before it is added after a comma to the
  // configured origins.
  EXPECT_EQ(origins,
            "http://localhost:5173," + agent.relay.origin().substr(0, agent.relay.origin().size() - 1));
  EXPECT_EQ(more, "") << "started once";
  // The stand-in has exited; the companion leaves no zombie behind.
  EXPECT_TRUE(agent.relay.wait_until([&](const json&) { return !fs::exists("/proc/" + pid); }));

  // The voice routes through the relay: mute, state, an unknown command, a spoken quote.
  EXPECT_EQ(agent.relay.rpc("POST", "/api/voice/mute", {{"muted", true}})["body"], json({{"muted", true}}));
  // Muting is kept as a file under XDG_STATE_HOME.
  EXPECT_TRUE(fs::exists(agent.box.root() / "state/quarn/voice-muted"));
  EXPECT_EQ(agent.relay.rpc("GET", "/api/voice/state")["body"], json({{"muted", true}, {"transcript", ""}}));
  // GET on the mute route is an unknown command, so voice routes depend on the method as well as
  // the path.
  EXPECT_EQ(agent.relay.rpc("GET", "/api/voice/mute")["body"], json({{"error", "Unknown voice command"}}));
  const json quote = agent.relay.rpc(
      "POST", "/api/voice/quote", {{"transcript", "Customer Mrs Reed, replace boiler, total 2,400 pounds"}});
  EXPECT_EQ(quote["status"], 200);
  // "2,400 pounds" in the transcript becomes unitPrice "2400.00", and with no address in the text,
  // client.address is reported missing.
  EXPECT_EQ(quote["body"]["quote"]["lines"][0]["unitPrice"], "2400.00");
  EXPECT_EQ(quote["body"]["quote"]["lines"][0]["description"], "Replace boiler");
  EXPECT_EQ(quote["body"]["missingFields"], json({"client.address"}));
}

}  // namespace
}  // namespace companion::relay
