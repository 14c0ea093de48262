/*
 * Tests the browser sign-in from the inside out: the sign-in values, the callback handler on its
 * own, the loopback callback server, the login function in this process, and the login command run
 * as a separate process. A Flow holds the expected state, Host header, success address and the
 * sending end of a one-shot channel. A valid callback hands an Attempt carrying the code through
 * that channel, then blocks until the sign-in side sends a device id or nothing on the attempt's
 * reply. That reply decides whether the browser gets 303, 502 or 410. Fake browsers are shell
 * scripts placed first on PATH as xdg-open, and a FakeDeviceApi plays the server.
 */
#include "companion/core/browser_login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/testing/loopback_port.h"
#include "common/testing/scripted_server.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "common/url.h"
#include "companion/core/pairing.h"
#include "companion/core/platform.h"
#include "companion/testing/fake_device_api.h"
#include "companion/testing/sandbox.h"

namespace companion::browser_login {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Error;
using common::test::connect_to;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::thread_count;
using common::test::write_text;
using companion::test::FakeDeviceApi;
using companion::test::Sandbox;

// 64 lowercase hex characters, the same form the real state is checked against in
// SignsInThroughTheBrowser.
const std::string kState = std::string(32, '1') + std::string(32, 'a');
// 64 lowercase hex characters; the refusal cases show that 63 or 65 characters, an uppercase
// letter or a non-hex letter are each refused.
const std::string kCode = std::string(64, 'b');
// The exact Host header the flows here accept; the refusal cases change it by name, case, port or
// a trailing byte.
constexpr const char* kHost = "127.0.0.1:4321";
constexpr const char* kSuccess = "https://app.example/?computer=connected";

/// A browser that only remembers the address.
std::string recording_script(const fs::path& root) {
  // Each run appends its first argument, the address it was asked to open, as one line of
  // root/opened, so first_line reads the first address opened.
  return "echo \"$1\" >> '" + root.string() + "/opened'\n";
}

// Writes a shebang script and gives the owner full rights, so a PATH lookup can execute it.
void install_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// False when the file does not appear within wait_until's limit, so callers can ASSERT on it
// rather than hang.
bool wait_for_file(const fs::path& path) {
  return common::test::wait_until([&] { return fs::exists(path); });
}

// Returns the message chain of a common::Error thrown by f, or an empty vector when f returns
// normally; other exception types pass through to the test.
std::vector<std::string> chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return {};
}

// A missing query gives an empty map, and a repeated name keeps its last value.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : common::form_decode(common::Url::parse(url).query.value_or("")))
    out[name] = value;
  return out;
}

/// The callback port named by an authorization address.
uint16_t callback_port(const std::string& authorization_url) {
  return common::Url::parse(query_of(authorization_url)["redirect_uri"]).port.value_or(0);
}

// True only when a TCP connect to the loopback port succeeds; the socket is closed straight away.
bool port_open(uint16_t port) {
  const int fd = connect_to(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The address space of this process, in kB ("VmSize" of /proc/self/status).
uint64_t address_space_kb() {
  // Returns 0 when the line is missing.
  const std::string status = common::read_file("/proc/self/status");
  const size_t at = status.find("VmSize:");
  // The offset 7 skips "VmSize:", and stoull skips the following whitespace and stops at " kB", so
  // "VmSize:   123456 kB" gives 123456.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7));
}

std::string first_line(const fs::path& path) {
  const std::string text = common::read_file(path);
  // With no newline, find returns npos and substr keeps the whole text.
  return text.substr(0, text.find('\n'));
}

// ---------------------------------------------------------------------------------------------

TEST(SignInValuesTest, ChallengeFollowsTheS256ExampleOfRfc7636) {
  // RFC 7636, Appendix B.
  EXPECT_EQ(challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The client and the fake server must hash the same way, or every exchange in the later tests
  // would fail the verifier check.
  EXPECT_EQ(challenge("abc"), FakeDeviceApi::s256("abc"));
}

TEST(SignInValuesTest, RandomIsTwoVersion4UuidsInHex) {
  // Each half is 32 hex digits: a version nibble of 4 at offset 12 and a variant nibble of 8 to b
  // at offset 16, so the whole is 64 characters, the length of a state.
  const std::regex form(
      "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  const std::string a = random(), b = random();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  // Two draws must differ, so the value is not fixed or cached.
  EXPECT_NE(a, b);
}

// ---------------------------------------------------------------------------------------------
// The callback handler

struct Pending {
  // The Flow is shared because the server tests hand it to a Server that may outlive the local
  // scope.
  std::shared_ptr<Flow> flow;
  // Optional so a test can drop the receiving end and play a sign-in that has already gone away.
  std::optional<Receiver<Attempt>> attempts;
};

// reply_wait bounds how long a valid callback waits for the sign-in's reply before it answers the
// browser.
Pending pending_flow(std::chrono::milliseconds reply_wait = 10s) {
  auto [tx, rx] = one_shot<Attempt>();
  return {std::make_shared<Flow>(kState, kHost, kSuccess, std::move(tx), reply_wait), std::move(rx)};
}

std::map<std::string, std::string> valid_query() { return {{"state", kState}, {"code", kCode}}; }

// Every refusal must be answered the same way and must not use up the flow's single attempt.
TEST(CallbackTest, RefusalsLeaveTheAttemptAvailable) {
  Pending p = pending_flow();
  // Host cases: another name, no port, another port, uppercase, a trailing non-ASCII byte, no Host
  // at all; query cases: an extra parameter, a missing state or code, a wrong state, and codes of
  // wrong case, length or alphabet.
  struct Case {
    std::optional<std::string> host;
    std::map<std::string, std::string> query;
  } cases[] = {
      {"localhost:4321", valid_query()},
      {"127.0.0.1", valid_query()},
      {"127.0.0.1:4322", valid_query()},
      {"LOCALHOST:4321", valid_query()},
      {std::string(kHost) + "\x80", valid_query()},
      {std::nullopt, valid_query()},
      {kHost, {{"state", kState}, {"code", kCode}, {"extra", ""}}},
      {kHost, {{"code", kCode}}},
      {kHost, {{"state", kState}, {"other", kCode}}},
      {kHost, {{"state", std::string(64, 'f')}, {"code", kCode}}},
      {kHost, {{"state", kState}, {"code", std::string(64, 'B')}}},
      {kHost, {{"state", kState}, {"code", std::string(63, 'b')}}},
      {kHost, {{"state", kState}, {"code", std::string(65, 'b')}}},
      {kHost, {{"state", kState}, {"code", std::string(63, 'b') + "g"}}},
  };
  for (const auto& c : cases) {
    // An unrelated header sits next to Host, so the Host check has to find its header among
    // others.
    Headers headers = {{"user-agent", "test"}};
    if (c.host) headers.emplace_back("host", *c.host);
    const Response r = callback(*p.flow, headers, c.query);
    EXPECT_EQ(r.status, 400) << c.host.value_or("(none)");
    EXPECT_EQ(r.body, "This connection request does not belong to this computer.");
    // Exactly one header, with nothing else added.
    EXPECT_EQ(
        r.headers,
        (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain; charset=utf-8"}}));
  }

  // After all of them the first valid callback still gets through.
  auto answer = std::async(std::launch::async, [&] {
    return callback(*p.flow, {{"host", kHost}}, valid_query());
  });
  ASSERT_TRUE(platform::wait_readable(p.attempts->fd(), -1, 10s));
  // take() after wait_readable reports data, so the attempt should be present.
  std::optional<Attempt> attempt = p.attempts->take();
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->code, kCode);
  // Sending a device id is what turns the answer into a redirect to kSuccess.
  attempt->reply.send(std::string("some-device"));
  const Response r = answer.get();
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.body, "");
  // All three headers in this order, with an empty body.
  EXPECT_EQ(r.headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Location", kSuccess}, {"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}}));
}

// Two valid callbacks race for the single attempt; exactly one may produce it.
TEST(CallbackTest, TwoValidCallbacksAtOnceMakeOneAttempt) {
  Pending p = pending_flow();
  std::promise<void> go;
  // Both threads block on the shared future, so set_value releases them as close to together as
  // possible.
  std::shared_future<void> start = go.get_future().share();
  auto one = [&] {
    start.wait();
    return callback(*p.flow, {{"host", kHost}}, valid_query());
  };
  auto first = std::async(std::launch::async, one);
  auto second = std::async(std::launch::async, one);
  go.set_value();

  ASSERT_TRUE(platform::wait_readable(p.attempts->fd(), -1, 10s));
  std::optional<Attempt> attempt = p.attempts->take();
  ASSERT_TRUE(attempt);
  // The loser is answered while the winner still waits for the exchange.
  ASSERT_TRUE(common::test::wait_until([&] {
    return first.wait_for(0s) == std::future_status::ready ||
           second.wait_for(0s) == std::future_status::ready;
  }));
  // Whichever finished first lost the race, since the winner cannot finish before the reply.
  const bool first_lost = first.wait_for(0s) == std::future_status::ready;
  auto& loser = first_lost ? first : second;
  auto& winner = first_lost ? second : first;
  EXPECT_NE(winner.wait_for(0s), std::future_status::ready);
  const Response lost = loser.get();
  EXPECT_EQ(lost.status, 410);
  EXPECT_EQ(lost.body, "This connection has already finished.");
  // Only after the loser's 410 does the winner get its reply and its 303.
  attempt->reply.send(std::string("some-device"));
  EXPECT_EQ(winner.get().status, 303);

  // Later ones too, however valid.
  const Response later = callback(*p.flow, {{"host", kHost}}, valid_query());
  EXPECT_EQ(later.status, 410);
  EXPECT_EQ(later.body, "This connection has already finished.");
}

TEST(CallbackTest, TheBrowserLearnsHowTheExchangeWent) {
  // gone drops the receiver before the callback; drops_reply takes the attempt and destroys it
  // unanswered; replies_nothing sends nullopt; stays_silent holds the attempt; replies_id sends a
  // device id.
  enum class SignIn { gone, drops_reply, replies_nothing, stays_silent, replies_id };
  struct Case {
    SignIn sign_in;
    int status;
    std::string body;
  } cases[] = {
      {SignIn::gone, 410, "The connection expired. Open QUARN Companion again."},
      {SignIn::drops_reply, 502, "Could not connect this computer. Open QUARN Companion to try again."},
      {SignIn::replies_nothing, 502, "Could not connect this computer. Open QUARN Companion to try again."},
      {SignIn::stays_silent, 502, "Could not connect this computer. Open QUARN Companion to try again."},
      {SignIn::replies_id, 303, ""},
  };
  for (const auto& c : cases) {
    // Only the silent sign-in runs into the reply wait; the others must not need it.
    Pending p = pending_flow(c.sign_in == SignIn::stays_silent ? 200ms : 60s);
    // Without a receiver the Attempt has nowhere to go, which the browser sees as an expired
    // connection.
    if (c.sign_in == SignIn::gone) p.attempts.reset();
    // Keeps the silent thread holding its attempt, and thus its reply, until callback has
    // returned; the other cases never wait on it.
    std::promise<void> answered;
    std::thread sign_in;
    if (p.attempts) {
      sign_in = std::thread([&] {
        // An ASSERT failure here only leaves this lambda, and join below still ends the thread.
        ASSERT_TRUE(platform::wait_readable(p.attempts->fd(), -1, 10s));
        std::optional<Attempt> attempt = p.attempts->take();
        ASSERT_TRUE(attempt);
        if (c.sign_in == SignIn::replies_nothing) attempt->reply.send(std::nullopt);
        if (c.sign_in == SignIn::replies_id) attempt->reply.send(std::string("some-device"));
        // Silent: the attempt (and its reply) is held, unanswered, until the browser has its answer.
        if (c.sign_in == SignIn::stays_silent) answered.get_future().wait();
      });
    }
    // Blocks until a reply, a dropped reply or the reply wait settles it; for the silent case that
    // takes 200 ms.
    const Response r = callback(*p.flow, {{"host", kHost}}, valid_query());
    // Released only after the callback returns, so the silent reply cannot be dropped early and
    // give a 502 for the wrong reason.
    answered.set_value();
    if (sign_in.joinable()) sign_in.join();
    EXPECT_EQ(r.status, c.status) << static_cast<int>(c.sign_in);
    EXPECT_EQ(r.body, c.body) << static_cast<int>(c.sign_in);
  }
}

// ---------------------------------------------------------------------------------------------
// The callback server

TEST(CallbackServerTest, ServesOneRouteAndStopsGracefully) {
  // Binds a loopback port before the Server exists, so the test knows the Host the flow must
  // expect.
  Listener listener;
  const uint16_t port = listener.port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string base = "http://" + host;
  auto [tx, rx] = one_shot<Attempt>();
  Server server(std::move(listener), std::make_shared<Flow>(kState, host, kSuccess, std::move(tx), 10s));
  const common::HttpClient http;
  const std::string valid = base + "/callback?" + common::form_encode({{"code", kCode}, {"state", kState}});
  struct Case {
    common::HttpRequest request;
    int status;
    std::string body;
  } cases[] = {
      {{"GET", base + "/", {}, std::nullopt}, 404, ""},
      {{"GET", base + "/callback/", {}, std::nullopt}, 404, ""},
      {{"POST", valid, {}, std::string("x")}, 405, ""},
      {{"GET", valid, {{"Host", "localhost:" + std::to_string(port)}}, std::nullopt},
       400,
       "This connection request does not belong to this computer."},
      {{"GET", base + "/callback?state=" + kState, {}, std::nullopt},
       400,
       "This connection request does not belong to this computer."},
  };
  for (const auto& c : cases) {
    const common::HttpResponse r = http.send(c.request);
    EXPECT_EQ(r.status, c.status) << c.request.method << " " << c.request.url;
    EXPECT_EQ(r.body, c.body) << c.request.url;
  }

  // Answered only after the reply is sent below, so it runs asynchronously.
  auto answer = std::async(std::launch::async, [&] { return http.send({"GET", valid, {}, std::nullopt}); });
  ASSERT_TRUE(platform::wait_readable(rx.fd(), -1, 10s));
  std::optional<Attempt> attempt = rx.take();
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->code, kCode);
  // A connection that has not sent its request yet is closed by the graceful stop; the request
  // in progress is answered.
  const int idle = connect_to(port);
  ASSERT_GE(idle, 0);
  // Starts the graceful stop while one request still waits for its reply.
  server.shutdown();
  // wait is false on timeout, so the server cannot finish before the pending exchange does.
  EXPECT_FALSE(server.wait(100ms));  // the exchange is still going on
  attempt->reply.send(std::string("some-device"));
  const common::HttpResponse r = answer.get();
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(*r.header("location"), kSuccess);
  // With the last request answered, the stop completes.
  EXPECT_TRUE(server.wait(10s));
  char byte;
  EXPECT_LE(::recv(idle, &byte, 1, 0), 0);  // closed (or refused, if never accepted) without an answer
  ::close(idle);
  // After the stop the listening port no longer accepts connections.
  EXPECT_FALSE(port_open(port));
}

TEST(CallbackServerTest, IdleConnectionsKeepThreadsBoundedAndTheCallbackStillCompletes) {
  Listener listener;
  const uint16_t port = listener.port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto [tx, rx] = one_shot<Attempt>();
  // A long head deadline: only the cap and the making of room keep the server going here.
  Server server(std::move(listener), std::make_shared<Flow>(kState, host, kSuccess, std::move(tx), 10s), 60s);
  // Taken before any connection, so the bound below counts only threads the server adds.
  const size_t baseline = thread_count();
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(connect_to(port));
    ASSERT_GE(idle.back(), 0);
  }

  const common::HttpClient http;
  const std::string valid =
      "http://" + host + "/callback?" + common::form_encode({{"code", kCode}, {"state", kState}});
  auto answer = std::async(std::launch::async, [&] { return http.send({"GET", valid, {}, std::nullopt}); });
  // The attempt can only arrive if the server still accepted and served the valid request behind
  // the 300 idle ones.
  ASSERT_TRUE(platform::wait_readable(rx.fd(), -1, 30s));
  // Every idle connection came before the callback, so each has been accepted by now.
  EXPECT_LE(thread_count(), baseline + kMaxConnections + 2);  // + the async caller and its resolver
  std::optional<Attempt> attempt = rx.take();
  ASSERT_TRUE(attempt);
  attempt->reply.send(std::string("some-device"));
  EXPECT_EQ(answer.get().status, 303);
  // Closing the idle sockets lets their server threads end before the Server is destroyed.
  for (int fd : idle) ::close(fd);
}

TEST(CallbackServerTest, AConnectionWithoutAWholeRequestIsClosedAtItsDeadline) {
  Listener listener;
  const uint16_t port = listener.port();
  auto [tx, rx] = one_shot<Attempt>();
  Server server(
      std::move(listener),
      std::make_shared<Flow>(kState, "127.0.0.1:" + std::to_string(port), kSuccess, std::move(tx), 10s),
      200ms);
  // Two cases: nothing sent at all, and a request head that never gets its closing blank line.
  for (const std::string& sent : {std::string(), std::string("GET /callback HTTP/1.1\r\nHost: x\r\n")}) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of SIGPIPE; for the
    // empty case send simply returns 0.
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    timeval limit{30, 0};  // far beyond the deadline; only a server that never closes runs into it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    // 0 is an orderly close, while a timeout would give -1, so the test tells "closed at the
    // deadline" from "never closed".
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << sent;  // closed without an answer
    ::close(fd);
  }
}

TEST(CallbackServerTest, FinishedConnectionsLeaveNothingBehind) {
  Listener listener;
  const uint16_t port = listener.port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto [tx, rx] = one_shot<Attempt>();
  Server server(std::move(listener), std::make_shared<Flow>(kState, "127.0.0.1:" + std::to_string(port),
                                                            kSuccess, std::move(tx), 10s));
  const common::HttpClient http;
  // One request before the baseline, so one-time costs of the first connection are not counted.
  ASSERT_EQ(http.send({"GET", base + "/", {}, std::nullopt}).status, 404);
  const uint64_t before = address_space_kb();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(http.send({"GET", base + "/", {}, std::nullopt}).status, 404);
  // A thread kept for joining keeps its stack (8 MB each by default): 300 would add 2.4 GB.
  EXPECT_LT(address_space_kb() - before, 300u * 1024);
}

TEST(CallbackServerTest, MalformedRequestsGetTheServersOwnRefusal) {
  Listener listener;
  const uint16_t port = listener.port();
  auto [tx, rx] = one_shot<Attempt>();
  Server server(std::move(listener), std::make_shared<Flow>(kState, "127.0.0.1:" + std::to_string(port),
                                                            kSuccess, std::move(tx), 10s));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string query = "/callback?state=" + kState + "&code=" + kCode;
  for (const std::string& request :
       {std::string("NONSENSE\r\n\r\n"), "GET " + query + " HTTP/1.1\r\n" + host + "Bad Header\r\n\r\n",
        "GET " + query + " HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc"}) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[1024];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    // The 24 characters of the status line must be the server's own 400, not the handler's refusal
    // or a bare close.
    EXPECT_EQ(reply.substr(0, 24), "HTTP/1.1 400 Bad Request") << request;
  }
  // With nothing sent, take() gives nullopt, so none of the malformed requests reached the handler
  // even though the third has a valid state and code.
  EXPECT_EQ(rx.take(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The sign-in, in this process

class LoginTest : public ::testing::Test {
 protected:
  // dir_ is declared before path_ and home_, so it already exists when their initializers read its
  // path; PATH holds only dir/bin, so only scripts installed there can run.
  LoginTest() : path_("PATH", (dir_.path() / "bin").c_str()), home_("HOME", dir_.path().c_str()) {
    fs::create_directories(dir_ / "bin");
  }
  // Lies in a data directory that does not exist yet, so the sign-in must create it.
  fs::path credentials() const { return dir_ / "data/device.json"; }

  TempDir dir_;
  ScopedEnv path_;
  ScopedEnv home_;
  // Unsets XDG_DATA_HOME for the test, so the outer environment cannot choose a data directory.
  ScopedEnv data_{"XDG_DATA_HOME", nullptr};
  FakeDeviceApi api_;
};

TEST_F(LoginTest, NoCallbackInTimeEndsTheSignInAndClosesThePort) {
  install_script(dir_ / "bin/xdg-open", recording_script(dir_.path()));
  // Only the callback wait is short; the other two are long enough that relying on them would show
  // as a slow test.
  const Timing timing{.attempt_wait = 300ms, .reply_wait = 10s, .drain = 5s};
  EXPECT_EQ(
      chain_of([&] { login(api_.origin(), "pc", credentials(), true, timing); }),
      (std::vector<std::string>{"Sign-in timed out. Open QUARN Companion again.", "deadline has elapsed"}));
  ASSERT_TRUE(wait_for_file(dir_ / "opened"));
  // The address the browser got names the callback port, which must be closed once the sign-in has
  // ended.
  EXPECT_FALSE(port_open(callback_port(first_line(dir_ / "opened"))));
  EXPECT_FALSE(fs::exists(credentials()));
}

TEST_F(LoginTest, AnOpenerThatCannotStartFailsAtOnce) {
  // No xdg-open on PATH. The default wait of 300 s would show here as a hung test.
  const auto chain = chain_of([&] { login(api_.origin(), "pc", credentials(), true); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0],
            "Could not open your browser. Open QUARN Companion from the application menu to try again.");
  // Fails when the opener cannot be started, not after the default wait for a callback.
  EXPECT_EQ(chain[1], "No such file or directory: xdg-open");
}

TEST_F(LoginTest, CtrlCAbandonsTheSignInAtOnce) {
  install_script(dir_ / "bin/xdg-open", recording_script(dir_.path()));
  // An eventfd stands in for Ctrl-C: writing the 8-byte counter makes it readable, and login
  // watches it while it waits.
  const int interrupt = ::eventfd(0, EFD_CLOEXEC);
  std::thread user([&] {
    // The interrupt comes only after the browser was opened, so it lands during the wait for the
    // callback.
    if (wait_for_file(dir_ / "opened")) {
      const uint64_t one = 1;
      EXPECT_EQ(::write(interrupt, &one, sizeof one), 8);
    }
  });
  // Empty Timing keeps the defaults, so only the interrupt can end this call quickly.
  EXPECT_THROW(login(api_.origin(), "pc", credentials(), true, {}, interrupt), platform::Interrupted);
  user.join();
  ::close(interrupt);
  EXPECT_FALSE(port_open(callback_port(first_line(dir_ / "opened"))));
  EXPECT_FALSE(fs::exists(credentials()));
}

TEST_F(LoginTest, ARefusedExchangeAnswersTheBrowserAtOnce) {
  // The fake browser script needs system programs, so this test's PATH adds /usr/bin and /bin
  // after the test's own bin.
  ScopedEnv path("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str());
  install_script(dir_ / "bin/xdg-open", FakeDeviceApi::browser_script(dir_.path()));
  // The fake API refuses the code exchange, as for a code that is already used or expired.
  api_.set_token_answer(FakeDeviceApi::json_reply(400, R"({"error":"invalid_grant"})"));
  // Waits long enough that needing any of them would show.
  const Timing timing{.attempt_wait = 60s, .reply_wait = 60s, .drain = 60s};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(chain_of([&] { login(api_.origin(), "pc", credentials(), true, timing); }),
            (std::vector<std::string>{
                "Could not connect this computer (HTTP 400). Open QUARN Companion to try again."}));
  // Half the smallest wait, so any of the 60 s waits would fail this check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_TRUE(wait_for_file(dir_ / "browser-done"));
  // The browser gets the same 502 text the handler gives a sign-in that reports no device.
  EXPECT_EQ(common::read_file(dir_ / "callback-body"),
            "Could not connect this computer. Open QUARN Companion to try again.");
}

TEST_F(LoginTest, ChecksComeBeforeAnyPortOrBrowser) {
  install_script(dir_ / "bin/xdg-open", recording_script(dir_.path()));
  // A directory where the credentials file would be, which fails the regular-file check.
  fs::create_directories(dir_ / "data/taken.json");
  struct Case {
    std::string name;
    fs::path credentials;
    std::string message;
  } cases[] = {
      {"pc", "relative.json", "Credentials path must be absolute."},
      {"pc", dir_ / "data/taken.json", "Credentials must be a private regular file (mode 0600)."},
      {"", credentials(), "Invalid computer name."},
      {"   ", credentials(), "Invalid computer name."},
      {"tab\there", credentials(), "Invalid computer name."},
      {std::string(81, 'x'), credentials(), "Invalid computer name."},
  };
  for (const auto& c : cases) {
    const auto chain = chain_of([&] { login(api_.origin(), c.name, c.credentials, true); });
    // Checks only the first message, so an added cause would not break the case.
    EXPECT_EQ(chain.empty() ? "" : chain[0], c.message) << c.name;
  }
  // Plain HTTP to a non-loopback address is refused before any other step.
  EXPECT_EQ(chain_of([&] { login("http://192.168.1.2/", "pc", credentials(), true); }),
            (std::vector<std::string>{"HTTPS is required except on loopback."}));
  // None of the refused calls opened a browser or sent a request to the fake server.
  EXPECT_FALSE(fs::exists(dir_ / "opened"));
  EXPECT_TRUE(api_.requests().empty());
}

// ---------------------------------------------------------------------------------------------
// `login` as the user runs it

class LoginCommandTest : public ::testing::Test {
 protected:
  LoginCommandTest() {
    // Puts the sandbox's bin first, so its fake xdg-open shadows any real one.
    box_.env["PATH"] = box_.bin().string() + ":/usr/bin:/bin";
    box_.add_program("xdg-open", FakeDeviceApi::browser_script(box_.root()));
  }
  fs::path credentials() const { return box_.root() / "data/device.json"; }
  // The name keeps leading and trailing spaces and an apostrophe; it must reach the authorization
  // page unchanged and be encoded in the address.
  std::vector<std::string> login_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"login",      "--server",      api_.origin(),         "--name",
                                     " Ada's PC ", "--credentials", credentials().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Sandbox box_;
  FakeDeviceApi api_;
};

TEST_F(LoginCommandTest, SignsInThroughTheBrowser) {
  // Runs the real command in the sandbox; the fake browser follows the authorization address and
  // calls back.
  const common::ProcessResult r = box_.run(login_args());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Opening QUARN in your browser. Your computer will connect automatically after sign-in.\n"
            "Computer connected. The connection is saved; signing out of QUARN does not remove it.\n");
  // The saved file holds exactly these four fields in this order and nothing else.
  EXPECT_EQ(common::read_file(credentials()),
            R"({"version":1,"server":")" + api_.origin() + R"(","device_id":")" +
                FakeDeviceApi::kIssuedDevice + R"(","device_token":")" + FakeDeviceApi::kIssuedToken + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(credentials().c_str(), &st), 0);
  // Readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What the authorization page got, in its order.
  const auto query = api_.authorization();
  std::vector<std::string> names;
  for (const auto& [name, value] : query) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "code_challenge", "code_challenge_method",
                                             "redirect_uri", "state", "device_name"}));
  std::map<std::string, std::string> q(query.begin(), query.end());
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // 43 base64url characters without padding is the length of a 32-byte SHA-256 digest.
  EXPECT_TRUE(std::regex_match(q["code_challenge"], std::regex("[A-Za-z0-9_-]{43}"))) << q["code_challenge"];
  EXPECT_TRUE(std::regex_match(q["state"], std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(q["redirect_uri"], std::regex(R"(http://127\.0\.0\.1:[0-9]+/callback)")));
  EXPECT_EQ(q["device_name"], " Ada's PC ");
  // The exchange proved the verifier and named the same redirect_uri.
  EXPECT_EQ(api_.token_problem(), "");
  const std::string token_body = api_.token_body();
  std::smatch match;
  // Fixes the key order of the exchange body and captures the verifier and redirect_uri to compare
  // with the authorization request.
  const std::regex token_form(R"re(\{"code":"[0-9a-f]{64}","code_verifier":"([0-9a-f]{64})",)re"
                              R"re("grant_type":"authorization_code","redirect_uri":"([^"]+)"\})re");
  ASSERT_TRUE(std::regex_match(token_body, match, token_form)) << token_body;
  EXPECT_EQ(match[2].str(), q["redirect_uri"]);
  const std::string verifier = match[1];
  // Neither the verifier nor the code shows anywhere.
  for (const std::string& secret : {verifier, FakeDeviceApi::kCode}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(common::read_file(credentials()).find(secret), std::string::npos);
  }

  // The browser was sent on to the web app.
  ASSERT_TRUE(wait_for_file(box_.root() / "browser-done"));
  const std::string head = common::read_file(box_.root() / "callback-head");
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 303 See Other");
  EXPECT_NE(head.find("Location: " + api_.origin() + "?computer=connected\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Referrer-Policy: no-referrer\r\n"), std::string::npos) << head;

  // The same command again keeps the active connection without a browser.
  fs::remove(box_.root() / "opened");
  const common::ProcessResult again = box_.run(login_args());
  EXPECT_EQ(again.code, 0) << again.err;
  // A saved connection that the server still confirms is used again without signing in.
  EXPECT_EQ(again.out, "Your saved computer connection is ready.\n");
  EXPECT_FALSE(fs::exists(box_.root() / "opened"));
}

TEST_F(LoginCommandTest, ARevokedConnectionIsSetAsideAndReplaced) {
  const std::string old_device = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  write_text(credentials(), R"({"version":1,"server":")" + api_.origin() + R"(","device_id":")" + old_device +
                                R"(","device_token":")" + std::string(64, 'a') + "\"}");
  const std::string old_bytes = common::read_file(credentials());
  // The fake API answers this token's device check with 401 and a string error, which leads to a
  // new sign-in.
  api_.set_me_answer(std::string(64, 'a'), FakeDeviceApi::json_reply(401, R"({"error":"device revoked"})"));
  const common::ProcessResult r = box_.run(login_args());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(pairing::load(credentials()).device_id, FakeDeviceApi::kIssuedDevice);
  std::vector<fs::path> aside;
  // Everything in the data directory but the new credentials file is the set-aside copy.
  for (const auto& e : fs::directory_iterator(credentials().parent_path())) {
    if (e.path() != credentials()) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      aside[0].filename().string(),
      std::regex("revoked-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json")))
      << aside[0];
  // The old file is moved aside byte for byte, not rewritten.
  EXPECT_EQ(common::read_file(aside[0]), old_bytes);
}

TEST_F(LoginCommandTest, ARefusedExchangeFailsTheBrowserAtOnce) {
  api_.set_token_answer(FakeDeviceApi::json_reply(400, R"({"error":"invalid_grant"})"));
  const common::ProcessResult r = box_.run(login_args());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Could not connect this computer (HTTP 400). Open QUARN Companion to try again.\n");
  // A refused exchange writes no credentials.
  EXPECT_FALSE(fs::exists(credentials()));
  // The browser has its answer although the reply wait (25 s) is longer than the drain (5 s).
  ASSERT_TRUE(wait_for_file(box_.root() / "browser-done"));
  const std::string head = common::read_file(box_.root() / "callback-head");
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(common::read_file(box_.root() / "callback-body"),
            "Could not connect this computer. Open QUARN Companion to try again.");
}

// Each case leaves the saved connection as it was and starts no new sign-in.
TEST_F(LoginCommandTest, ReuseRefusals) {
  const std::string device = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string token(64, 'a');
  struct Case {
    std::string saved_server;
    std::optional<common::test::RawReply> me;  // none: the fake's default (401 with an error)
    std::string error;
  } cases[] = {
      {"https://other.example/", std::nullopt, "The saved connection belongs to another QUARN server."},
      {"http://localhost:" + std::to_string(common::Url::parse(api_.origin()).port.value()) + "/",
       std::nullopt, "The saved connection belongs to another QUARN server."},
      {api_.origin(), FakeDeviceApi::json_reply(500, "{}"),
       "QUARN is temporarily unavailable. Your saved computer connection has been kept."},
      {api_.origin(), FakeDeviceApi::json_reply(401, R"({"error":7})"),
       "QUARN is temporarily unavailable. Your saved computer connection has been kept."},
      {api_.origin(), FakeDeviceApi::json_reply(200, R"({"device_id":")" + device + R"(","active":false})"),
       "The server did not confirm this computer."},
      {api_.origin(), common::test::FakeHttpServer::reply(302, "", "", {{"Location", "/elsewhere"}}),
       "Server redirected the device request; check the server configuration."},
  };
  for (const auto& c : cases) {
    write_text(credentials(), R"({"version":1,"server":")" + c.saved_server + R"(","device_id":")" + device +
                                  R"(","device_token":")" + token + "\"}");
    const std::string before = common::read_file(credentials());
    // Cases without an answer keep the fake's default device check.
    if (c.me) api_.set_me_answer(token, *c.me);
    const common::ProcessResult r = box_.run(login_args());
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
    // The saved bytes are unchanged and no copy was set aside, so the directory still holds one
    // entry.
    EXPECT_EQ(common::read_file(credentials()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(credentials().parent_path()), fs::directory_iterator()),
              1);
  }

  // An unreachable server: the saved file stays, with the transport failure as the cause.
  write_text(credentials(), R"({"version":1,"server":"http://127.0.0.1:1/","device_id":")" + device +
                                R"(","device_token":")" + token + "\"}");
  // Port 1 on loopback has nothing listening, so the device check fails at the transport.
  const common::ProcessResult r = box_.run(
      {"login", "--server", "http://127.0.0.1:1", "--name", "pc", "--credentials", credentials().string()});
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "Error: QUARN is temporarily unavailable. Your saved connection has been kept.");
  // The transport failure is printed as the cause after the main message.
  EXPECT_NE(r.err.find("Caused by:"), std::string::npos);
  EXPECT_TRUE(fs::exists(credentials()));
}

TEST_F(LoginCommandTest, WithoutABrowserTheAddressIsPrinted) {
  // A recording xdg-open would reveal any attempt to open a browser despite --no-browser.
  box_.add_program("xdg-open", recording_script(box_.root()));
  auto running = box_.start(login_args({"--no-browser"}));
  const std::optional<std::string> line = running->read_line();
  ASSERT_TRUE(line);
  // The first stdout line is "Open " followed by the address, and the address starts with the
  // server's authorization path and response_type.
  ASSERT_EQ(line->rfind("Open " + api_.origin() + "auth/device?response_type=code&code_challenge=", 0), 0u)
      << *line;
  const std::string url = line->substr(5);
  // A space in the name is encoded as + and the apostrophe as %27, and device_name must be the
  // last parameter.
  EXPECT_TRUE(std::regex_search(url, std::regex("&device_name=\\+Ada%27s\\+PC\\+$"))) << url;

  // This test is the browser.
  const common::HttpClient http;
  const common::HttpResponse page = http.send({"GET", url, {}, std::nullopt});
  // The fake authorization page redirects to the callback address, which this test follows by
  // hand.
  ASSERT_EQ(page.status, 302);
  const common::HttpResponse back = http.send({"GET", *page.header("location"), {}, std::nullopt});
  // Following the redirect reaches the command's loopback server, which sends the browser on to
  // the web app.
  EXPECT_EQ(back.status, 303);
  EXPECT_EQ(*back.header("location"), api_.origin() + "?computer=connected");

  const common::ProcessResult r = running->finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Computer connected. The connection is saved; signing out of QUARN does not remove it.\n");
  EXPECT_TRUE(fs::exists(credentials()));
  // Nothing was opened, since the recorder left no file.
  EXPECT_FALSE(fs::exists(box_.root() / "opened"));
}

TEST_F(LoginCommandTest, CtrlCCancelsTheSignIn) {
  auto running = box_.start(login_args({"--no-browser"}));
  const std::optional<std::string> line = running->read_line();
  ASSERT_TRUE(line);
  // Interrupts the command while it waits for the callback, after it has printed the address.
  running->interrupt();
  const common::ProcessResult r = running->finish();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: Computer connection cancelled.\n");
  EXPECT_EQ(r.out, "");
  // The callback port named in the printed address must be closed once the command has exited.
  EXPECT_FALSE(port_open(callback_port(line->substr(5))));
  EXPECT_FALSE(fs::exists(credentials()));
}

}  // namespace
}  // namespace companion::browser_login
