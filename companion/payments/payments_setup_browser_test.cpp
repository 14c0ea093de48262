// The key form in real headless Chromium, driven over its DevTools pipe: the page's script runs
// under its policy, posts the key with the page's own Origin and shows each outcome.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/testing/fake_http_server.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"
#include "companion/payments/payment_service.h"
#include "companion/payments/payments_setup.h"

namespace companion::payments_setup {
namespace {

namespace fs = std::filesystem;
using common::test::FakeHttpServer;
using common::test::RecordedRequest;
using common::test::TempDir;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Only this key gets a 200 from the fake Stripe below. Its rk_live_ prefix goes with the live mode
// the test expects for the stored key.
constexpr const char* kGoodKey = "rk_live_51Good0123456789abcdef";

/// Headless Chromium with its DevTools protocol on descriptors 3 (commands in) and 4 (replies
/// out), messages ending in a NUL byte.
class Browser {
 public:
  // Forks the browser with the command pipe's read end on fd 3 and the reply pipe's write end on
  // fd 4, pointing it at start_url.
  Browser(const fs::path& profile, const std::string& start_url) {
    int commands[2], replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    const std::string data_dir = "--user-data-dir=" + profile.string();
    // --remote-debugging-pipe selects the pipe transport the class comment describes. The profile
    // lives in the test's temp folder, so each run starts clean.
    std::vector<std::string> args{"chromium",
                                  "--headless=new",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-extensions",
                                  "--remote-debugging-pipe",
                                  data_dir,
                                  start_url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child becomes its own process group leader, so the destructor can kill the browser and
    // every process it started with kill(-pid).
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Move both ends out of the way first, then onto 3 and 4 (dup2 clears close-on-exec).
      const int in = ::fcntl(commands[0], F_DUPFD, 10);
      const int out = ::fcntl(replies[1], F_DUPFD, 10);
      // stdout and stderr go to /dev/null, and any failed step exits with 127 before exec.
      const int null = ::open("/dev/null", O_RDWR);
      if (in < 0 || out < 0 || null < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0 || ::dup2(null, 1) < 0 ||
          ::dup2(null, 2) < 0)
        ::_exit(127);
      ::execvp("chromium", argv.data());
      ::_exit(127);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    // The fds are owned before the fork check, so a failed fork still closes them through UniqueFd
    // when the constructor throws.
    to_.reset(commands[1]);
    from_.reset(replies[0]);
    if (pid_ < 0) throw std::runtime_error("fork");
  }

  ~Browser() {
    try {
      // Asks the browser to close. A dead pipe throws here and is ignored, because the destructor
      // must not throw.
      call("Browser.close", json::object());
    } catch (const std::exception&) {
    }
    // Waits up to 5 s for the exit, then kills the whole group and reaps it so no browser process
    // outlives the test.
    if (common::test::wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  /// Sends one command and waits for its reply (events in between are dropped).
  json call(const std::string& method, const json& params, const std::string& session = "") {
    const int id = ++last_id_;
    json message{{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    const std::string text = message.dump() + '\0';
    if (!common::write_all(to_.get(), text)) throw std::runtime_error("browser pipe closed");
    // One 30 s deadline covers the whole wait, however many unrelated messages arrive meanwhile.
    const auto deadline = Clock::now() + 30s;
    while (true) {
      // Whole NUL-ended messages are taken from the front of the buffer. Events and replies to
      // other ids are discarded, so only one call may be in flight at a time.
      for (size_t end; (end = buffer_.find('\0')) != std::string::npos;) {
        json reply = json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        if (reply.value("id", 0) != id) continue;
        if (reply.contains("error")) throw std::runtime_error(reply["error"].dump());
        return reply["result"];
      }
      pollfd p{from_.get(), POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // poll gets the remaining milliseconds. A timeout or a poll error ends the call with an
      // exception.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
        throw std::runtime_error("no reply to " + method);
      char chunk[65536];
      const ssize_t n = ::read(from_.get(), chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("browser pipe closed");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  /// Attaches to the page once it shows `url`.
  std::string attach(const std::string& url) {
    json page;
    const bool shown = common::test::wait_until(
        [&] {
          const json targets = call("Target.getTargets", json::object());
          for (const json& target : targets["targetInfos"]) {
            // The URL must match exactly, and the last matching page wins. The target list is
            // fetched again until such a page appears or 30 s pass.
            if (target["type"] == "page" && target["url"] == url) page = target;
          }
          return !page.is_null();
        },
        30s);
    if (!shown) throw std::runtime_error("the page never showed " + url);
    // With flatten, the returned session id can go as sessionId on later calls over this same
    // pipe.
    return call("Target.attachToTarget", {{"targetId", page["targetId"]}, {"flatten", true}})["sessionId"];
  }

  /// The value of an async script run in the page.
  json evaluate(const std::string& session, const std::string& script) {
    // awaitPromise and returnByValue make an async expression hand back its resolved value as JSON
    // rather than as a remote object reference.
    json result = call("Runtime.evaluate",
                       {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}}, session);
    if (result.contains("exceptionDetails")) throw std::runtime_error(result["exceptionDetails"].dump());
    return result["result"]["value"];
  }

 private:
  pid_t pid_ = -1;
  common::UniqueFd to_, from_;
  std::string buffer_;
  int last_id_ = 0;
};

/// Types `key` into the form, submits it the way the button does and waits for the status line.
std::string submit(const std::string& key) {
  // The script waits up to 400 × 50 ms for the form and clears the status line so the later wait
  // sees only this submit's outcome. It sets the key through a JSON string literal, which escapes
  // any quote in it.
  return R"JS((async () => {
  const until = async (f) => {
    for (let i = 0; i < 400; i++) { const v = f(); if (v) return v; await new Promise(r => setTimeout(r, 50)); }
    return null;
  };
  const form = await until(() => document.readyState === "complete" && document.getElementById("form"));
  const result = document.getElementById("result");
  result.textContent = "";
  form.elements.key.value = )JS" +
         json(key).dump() + R"JS(;
  form.requestSubmit(form.querySelector("button"));
  const text = await until(() => result.textContent);
  return { text, cleared: form.elements.key.value === "", form: document.getElementById("form") !== null };
})())JS";
}

TEST(PaymentsSetupBrowserTest, ChromiumConnectsThroughTheForm) {
  TempDir dir;
  FakeHttpServer stripe([](const RecordedRequest& r) {
    const std::string* auth = r.header("authorization");
    if (auth != nullptr && *auth == std::string("Bearer ") + kGoodKey)
      return FakeHttpServer::reply(200, "application/json", R"({"data": []})");
    return FakeHttpServer::reply(401, "application/json", "{}");
  });
  auto service = std::make_shared<payments::PaymentService>(dir / "payments", stripe.base_url());
  fs::path page;
  Started form = start_form(service, [&](const fs::path& p) { page = p; });
  const std::string address = "http://" + form.form->host + form.form->path;

  // The browser is given the private forwarding page, as the setup route gives it.
  Browser browser(dir / "profile", "file://" + page.string());
  // attach waits until the forwarding page's refresh has landed on the form's address.
  const std::string session = browser.attach(address);

  // A publishable key is refused. The page's script has still cleared the field, and the form
  // stays for another try.
  json refused = browser.evaluate(session, submit("pk_test_0123456789abcdef"));
  EXPECT_EQ(refused["text"], "Could not connect. Check your restricted key and permissions, then try again.");
  EXPECT_EQ(refused["cleared"], true);
  EXPECT_EQ(refused["form"], true);
  EXPECT_FALSE(fs::exists(service->key_path()));

  json connected = browser.evaluate(session, submit(kGoodKey));
  EXPECT_EQ(connected["text"], "Connected. Close this tab and return to QUARN.");
  // On success the script removes the form, and the key is stored with the live mode.
  EXPECT_EQ(connected["form"], false);
  ASSERT_TRUE(service->read_key().has_value());
  EXPECT_EQ(service->read_key()->key, kGoodKey);
  EXPECT_EQ(service->read_key()->mode, "live");
  // The saved key makes the server end at its next check.
  EXPECT_TRUE(form.server.wait(5s));

  // A page whose form has run out says so on submit.
  Started expired = start_form(
      service, [](const fs::path&) {}, Timing{300s, 50ms, 30s});
  const std::string expired_address = "http://" + expired.form->host + expired.form->path;
  // The first form has ended (checked above), and the same tab now goes to the new form's address.
  browser.call("Page.navigate", {{"url", expired_address}}, session);
  // This attach only waits until the tab shows the new URL. The session attached first still
  // drives the page.
  browser.attach(expired_address);  // the page has moved on
  EXPECT_EQ(
      browser.evaluate(session,
                       "(async () => { for (let i = 0; i < 400 && document.readyState !== 'complete'; i++)"
                       " await new Promise(r => setTimeout(r, 50)); return location.href; })()"),
      expired_address);
  // Once the server has stopped and ended, nothing listens, so the page's fetch fails and the page
  // shows its expired message.
  expired.server.stop();
  ASSERT_TRUE(expired.server.wait(5s));
  EXPECT_EQ(browser.evaluate(session, submit(kGoodKey))["text"],
            "Setup expired. Return to QUARN and start again.");
}

}  // namespace
}  // namespace companion::payments_setup
