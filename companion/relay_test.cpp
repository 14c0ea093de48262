// `connect` against the loopback relay: the real program, a real WebSocket, real timings.

#include "companion/relay.h"

#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "companion/relay_frames.h"
#include "companion/testing_env.h"

namespace companion::relay {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Sandbox;
using namespace std::chrono_literals;

// The bearer token passed to the relay; the first test checks that the companion presents it as
// "Bearer " followed by these 64 characters.
const std::string kToken(64, 'a');

/// quarn-dev-relay on a free loopback port, driven through its control API.
class DevRelay {
 public:
  // Starts the relay as a child process, then polls up to 500 times at 10 ms, about five seconds,
  // for the port file it writes, and reads that file whether or not it has appeared.
  explicit DevRelay(const fs::path& dir) {
    common::ProcessCommand cmd((fs::path(QUARN_BIN_DIR) / "quarn-dev-relay").string(),
                               {"--port-file", (dir / "relay.port").string(), "--token", kToken});
    child_ = std::make_unique<common::Child>(cmd, dir / "relay.out", dir / "relay.err");
    for (int i = 0; i < 500 && !fs::exists(dir / "relay.port"); ++i) std::this_thread::sleep_for(10ms);
    // The file's contents are used as-is as the port part of every control URL.
    base_ = "http://127.0.0.1:" + common::read_file(dir / "relay.port");
  }
  // The trailing slash makes this the server origin that goes into the credentials file.
  std::string origin() const { return base_ + "/"; }

  // The relay's JSON snapshot; the tests read connected, connections, pings, authorization, path
  // and received from it.
  json state() const { return common::parse_json(call("GET", "/control/state").body); }
  common::HttpResponse call(const std::string& method, const std::string& path, std::string body = "") const {
    common::HttpRequest request;
    request.method = method;
    request.url = base_ + path;
    // A POST always carries a body, even an empty one, so bodiless control calls such as
    // /control/close still send one.
    if (!body.empty() || method == "POST") request.body = std::move(body);
    return client_.send(request);
  }
  /// Sends an rpc frame and returns the companion's response frame.
  json rpc(const std::string& method, const std::string& path, const json& body = nullptr) const {
    // The body key is added only when a body is given, so plain GET frames hold just method and
    // path.
    json request{{"method", method}, {"path", path}};
    if (!body.is_null()) request["body"] = body;
    return common::parse_json(call("POST", "/control/rpc", common::json_text(request)).body);
  }
  /// Waits until the state satisfies `pred`.
  bool wait_until(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 15s) const {
    // Each pass fetches a fresh state over HTTP, waits 20 ms between passes and gives false once
    // the deadline passes without a match.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(state())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::unique_ptr<common::Child> child_;
  std::string base_;
  // These timeouts bound every control call, including rpc calls that wait for the companion's
  // answer.
  common::HttpClient client_{common::HttpClientOptions{.connect_timeout = 5s, .total_timeout = 40s}};
};

// Each test gets its own sandbox and relay. The members are declared in this order so that box
// exists before relay reads box.root().
struct Agent {
  Sandbox box;
  DevRelay relay{box.root()};
  fs::path credentials;
  std::unique_ptr<common::Child> child;

  Agent() {
    // The credentials point the companion at this relay's origin with a fixed device id.
    credentials = box.write_credentials("device.json", relay.origin(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    // The station manager finds no multiplexer anywhere.
    box.env["PATH"] = "/usr/bin:/bin";
  }
  // Launches `connect` and waits up to the default 15 s for the relay to report a connection,
  // printing the companion's stderr if it never does.
  void start() {
    child = box.start_logged({"connect", "--credentials", credentials.string()});
    EXPECT_TRUE(relay.wait_until([](const json& s) { return s["connected"] == true; })) << box.output("err");
  }
  // Rereads the whole stderr every 20 ms and matches anywhere in it, so text printed earlier also
  // counts; tests use the connections count to tell successive reconnects apart.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (box.output("err").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST(ConnectTest, AuthenticatesPingsAndAnswers) {
  Agent agent;
  agent.start();
  json s = agent.relay.state();
  // The companion must send the token in the Authorization header and connect on the device relay
  // path.
  EXPECT_EQ(s["authorization"], "Bearer " + kToken);
  EXPECT_EQ(s["path"], "/api/device/relay");
  // A ping goes out right after connecting.
  EXPECT_TRUE(agent.relay.wait_until([](const json& st) { return st["pings"].get<int>() >= 1; }, 3s));

  // The whole response frame is compared, so the id, status, type and empty body must all match
  // exactly.
  EXPECT_EQ(agent.relay.rpc("GET", "/api/tools/status"),
            json::parse(R"({"body":{},"id":"dev-1","status":200,"type":"response"})"));
  // A lowercase method and a query string on an otherwise allowed path are both refused as not
  // allowed.
  EXPECT_EQ(agent.relay.rpc("get", "/api/files")["body"], json::parse(R"({"error":"Device operation not allowed"})"));
  EXPECT_EQ(agent.relay.rpc("GET", "/api/tools/status?x=1")["body"]["error"], "Device operation not allowed");
  // A recognised terminal path with the wrong method gets a different error from an unknown
  // operation, and a POST with cols 501 is refused as an invalid size.
  EXPECT_EQ(agent.relay.rpc("GET", "/api/terminals/right%3Apty%3A2/start")["body"]["error"], "Method not allowed");
  EXPECT_EQ(agent.relay.rpc("POST", "/api/terminals/ai%3Aleft%3A1/start", {{"cols", 501}})["body"]["error"],
            "Invalid terminal size");

  // An rpc frame without a method is one failed request, not a broken connection.
  agent.relay.call("POST", "/control/send", R"({"id":"","type":"rpc","path":"/x"})");
  // Replies appear in received as raw text and are compared as exact strings, so key order and
  // spacing matter.
  EXPECT_TRUE(agent.relay.wait_until([](const json& st) {
    for (const auto& f : st["received"])
      if (f == R"({"body":{"error":"Method required"},"id":"","status":400,"type":"response"})") return true;
    return false;
  }));

  const fs::path workspace = agent.box.home() / ".local/share/quarn-companion/profiles";
  std::string out = agent.box.output("out");
  // rfind at position 0 is a prefix test: stdout must begin with the Workspace line.
  EXPECT_EQ(out.rfind("Workspace: " + workspace.string(), 0), 0u) << out;
  EXPECT_NE(out.find("\nKeep this window open. Ctrl+C disconnects Companion. Vornd terminals continue.\n"
                     "Paired computer connected. Terminal access is limited to its owning QUARN account.\n"),
            std::string::npos)
      << out;

  // Ctrl+C: exit code 0, nothing printed.
  std::string err_before = agent.box.output("err");
  // SIGINT must end the program with code 0 and add nothing to stderr.
  agent.child->signal(SIGINT);
  EXPECT_EQ(agent.child->wait_for(5s), 0);
  EXPECT_EQ(agent.box.output("err"), err_before);
}

TEST(ConnectTest, SlowRequestsDoNotHoldBackFastOnes) {
  Agent agent;
  agent.start();
  // Listing stations with no multiplexer takes seconds of retries.
  agent.relay.call("POST", "/control/send", R"({"id":"slow","type":"rpc","method":"GET","path":"/api/terminals"})");
  json fast = agent.relay.rpc("GET", "/api/tools/status");
  EXPECT_EQ(fast["status"], 200);
  auto slow_reply = [](const json& st) {
    for (const auto& f : st["received"])
      if (f.get<std::string>().find("\"id\":\"slow\"") != std::string::npos) return true;
    return false;
  };
  // Checked right after the fast reply; the slow reply must not be there yet, which shows requests
  // are answered concurrently.
  EXPECT_FALSE(slow_reply(agent.relay.state()));  // the fast reply overtook it
  // The longer 20 s limit leaves room for the listing's retries.
  EXPECT_TRUE(agent.relay.wait_until(slow_reply, 20s));
}

TEST(ConnectTest, BadFramesEndTheConnectionAndItComesBack) {
  Agent agent;
  agent.start();
  // An unknown frame type ends the connection with this message, and the reconnect shows up as a
  // second connection.
  agent.relay.call("POST", "/control/send", R"({"id":"a","type":"bogus"})");
  EXPECT_TRUE(agent.wait_for_stderr(
      "Device transport interrupted (Unknown relay operation); reconnecting in five seconds.\n"));
  EXPECT_TRUE(agent.relay.wait_until([](const json& s) { return s["connections"] == 2 && s["connected"] == true; }));
  // A frame one byte over kMaxFrameBytes made of spaces is not valid JSON, so getting the limit
  // message shows the size check comes before parsing.
  agent.relay.call("POST", "/control/send", std::string(kMaxFrameBytes + 1, ' '));
  EXPECT_TRUE(
      agent.wait_for_stderr("Device transport interrupted (Relay frame exceeds limit); reconnecting in five seconds.\n"));
  EXPECT_TRUE(agent.relay.wait_until([](const json& s) { return s["connections"] == 3 && s["connected"] == true; }));
  // Even a normal close with code 1000 is reported as an interruption and retried.
  agent.relay.call("POST", "/control/close?code=1000");
  EXPECT_TRUE(agent.wait_for_stderr("Device transport interrupted (Relay closed); reconnecting in five seconds.\n"));
}

TEST(ConnectTest, PolicyCloseChecksRevocation) {
  Agent agent;
  agent.start();
  agent.relay.call("POST", "/control/close?code=1008");
  // While the relay's /me answer does not show revocation, a 1008 close only leads to a reconnect.
  EXPECT_TRUE(agent.wait_for_stderr("Policy close was not confirmed as revoke; reconnecting in five seconds.\n"));
  EXPECT_TRUE(agent.relay.wait_until([](const json& s) { return s["connections"] == 2 && s["connected"] == true; }));

  // Once /me is made to answer 401, the next policy close ends the program with exit code 1.
  agent.relay.call("POST", "/control/me?status=401");
  agent.relay.call("POST", "/control/close?code=1008");
  EXPECT_EQ(agent.child->wait_for(10s), 1);
  std::string err = agent.box.output("err");
  // 57 is the length of the expected message including its newline, so only the tail of stderr is
  // compared.
  EXPECT_EQ(err.substr(err.size() - 57), "Error: DEVICE_REVOKED: this computer is no longer paired\n");
}

TEST(ConnectTest, OneCompanionPerCredentials) {
  Agent agent;
  agent.start();
  auto second = agent.box.run({"connect", "--credentials", agent.credentials.string()});
  EXPECT_EQ(second.code, 1);
  // The second run fails on a non-blocking lock, and the system's reason appears under "Caused
  // by".
  EXPECT_EQ(second.err,
            "Error: This paired device already has a running companion. Close it before starting another.\n\n"
            "Caused by:\n    lock acquisition failed because the operation would block\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(agent.relay.rpc("GET", "/api/tools/status")["status"], 200);  // the first one is undisturbed
  // The relay still counts one connection, so the second companion never connected.
  EXPECT_EQ(agent.relay.state()["connections"], 1);
}

TEST(ConnectTest, RefusedOrInsecureServersAreRetried) {
  {
    Agent agent;
    // The relay is set to refuse handshakes with 401 before the companion starts.
    agent.relay.call("POST", "/control/reject?status=401");
    agent.child = agent.box.start_logged({"connect", "--credentials", agent.credentials.string()});
    EXPECT_TRUE(agent.wait_for_stderr("Device transport interrupted (Could not connect paired device: "));
    // nullopt after 100 ms means the child is still running.
    EXPECT_EQ(agent.child->wait_for(100ms), std::nullopt);  // a refused handshake never ends the program
  }
  Agent agent;
  fs::path insecure = agent.box.write_credentials("v6.json", "http://[::1]:9/", "67e55044-10b1-426f-9247-bb680e5fe0c8");
  agent.child = agent.box.start_logged({"connect", "--credentials", insecure.string()});
  EXPECT_TRUE(agent.wait_for_stderr("Device transport interrupted (Secure server required); reconnecting in five seconds.\n"));
}

}  // namespace
}  // namespace companion::relay
