/*
 * Tests both delivery routes of term_send, the Typist queue, and the helpers that pick the program
 * path and the session folders. The daemon cases send to fake HTTP servers or scripted socket
 * servers and compare what gets logged to standard error. The multiplexer cases use FakeVornd, a
 * shell script installed through QUARN_VOICE_VORND that records each call with its session name
 * and answers from files. FakeVornd clears the pane cache when it is built and when it is
 * destroyed, so each case does a fresh lookup.
 */
#include "voice/conversation/dictation.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "common/testing/fake_http_server.h"
#include "common/testing/scripted_server.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace voice {
namespace {

namespace fs = std::filesystem;
using common::test::FakeHttpServer;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::write_text;

// If the file is missing, nothing is streamed and the result is empty; that is how calls() reports
// that no command ran.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DictationTest, DaemonDeliveryAndItsFailures) {
  struct Case {
    const char* name;
    std::string reply;
    bool sent;
    std::string log;
  } cases[] = {
      {"200", FakeHttpServer::reply(200, "text/plain", "ok"), true, ""},
      {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\n\r\n", true, ""},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false,
       "[quarn-voice] terminal send to main?raw=1 failed: HTTP/1.1 204 No Content\n"},
      {"no line end", "HTTP/1.1 500", false,
       "[quarn-voice] terminal send to main?raw=1 failed: (no answer)\n"},
      {"no answer", "", false, "[quarn-voice] terminal send to main?raw=1 failed: (no answer)\n"},
  };
  for (const auto& c : cases) {
    FakeHttpServer daemon([&](const auto&) { return c.reply; });
    const std::string address = "127.0.0.1:" + std::to_string(daemon.port());
    testing::internal::CaptureStderr();
    // The body holds DEL bytes and a two-byte UTF-8 character, and the request checks below expect
    // it byte for byte, which shows the daemon route does no conversion.
    EXPECT_EQ(term_send(address, "main", "\x7f\x7fhi \xc3\xa9", "?raw=1"), c.sent) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.name;
    const auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/send/main?raw=1");
    EXPECT_EQ(request.body, "\x7f\x7fhi \xc3\xa9");
    EXPECT_EQ(*request.header("host"), address);
    EXPECT_EQ(*request.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(*request.header("connection"), "close");
  }
  // Nothing listening.
  testing::internal::CaptureStderr();
  // Nothing listens on port 1, so the connect fails before any exchange; only the prefix is
  // checked because the rest of the message comes from the HTTP library.
  EXPECT_FALSE(term_send("127.0.0.1:1", "main", "x", ""));
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with(
      "[quarn-voice] terminal connect 127.0.0.1:1: Failed to connect to 127.0.0.1 port 1"));
}

/// A multiplexer program that answers `pane list` from a file named after the session folder and
/// records every call.
class FakeVornd {
 public:
  // HOME is moved to the temporary folder and XDG_CONFIG_HOME is unset, so the only sessions
  // folder searched is <dir>/.config/vornd/sessions.
  FakeVornd() : home_("HOME", dir_.path().c_str()), config_("XDG_CONFIG_HOME", nullptr) {
    const fs::path program = dir_ / "vornd";
    // The script takes the session name from the folder that holds the socket. It logs "<session>
    // <args>" for each run, prints answers/<session> for "pane list" and prints send-answer for
    // "send-text", and always exits with 0.
    write_text(program,
               "#!/bin/sh\n"
               "session=$(basename \"$(dirname \"$VORND_SOCKET_PATH\")\")\n"
               "echo \"$session $*\" >> '" +
                   (dir_ / "calls").string() +
                   "'\n"
                   "if [ \"$1 $2\" = 'pane list' ]; then cat '" +
                   (dir_ / "answers").string() +
                   "/'\"$session\" 2>/dev/null; fi\n"
                   "if [ \"$2\" = send-text ]; then cat '" +
                   (dir_ / "send-answer").string() + "' 2>/dev/null; fi\nexit 0\n");
    ::chmod(program.c_str(), 0755);
    // The variable is set only after the script exists and is executable, so vornd_bin picks it up
    // and later lookups run it.
    program_ = std::make_unique<ScopedEnv>("QUARN_VOICE_VORND", program.c_str());
    forget_vornd_pane();
  }
  ~FakeVornd() { forget_vornd_pane(); }
  void session(const std::string& name, const std::string& panes) {
    // The socket is an empty file, since the lookup only checks that the file exists and passes
    // its path on to the program.
    write_text(dir_ / ".config/vornd/sessions" / name / "vornd.sock", "");
    write_text(dir_ / "answers" / name, R"({"result":{"panes":)" + panes + "}}");
  }
  void send_answer(const std::string& text) { write_text(dir_ / "send-answer", text); }
  std::string calls() const { return read_text(dir_ / "calls"); }

 private:
  TempDir dir_;
  ScopedEnv home_, config_;
  std::unique_ptr<ScopedEnv> program_;
};

TEST(DictationTest, FindsTheAgentPaneInTheRightOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> sessions;
    std::string calls;
  } cases[] = {
      {"right-pty-1 is asked before a session that sorts earlier",
       {{"a-left", R"([{"agent":"claude","pane_id":"%1"}])"},
        {"right-pty-1", R"([{"agent":"claude","pane_id":"%2"}])"}},
       "right-pty-1 pane list\nright-pty-1 pane send-text %2 hi\n"},
      {"a focused agent pane wins, else the first",
       {{"s", R"([{"agent":"claude","pane_id":"%1"},{"agent":"claude","pane_id":"%2","focused":true}])"}},
       "s pane list\ns pane send-text %2 hi\n"},
      {"neither focused",
       {{"s",
         R"([{"agent":"shell","pane_id":"%0","focused":true},{"agent":"claude","pane_id":"%1","focused":"yes"},{"agent":"claude","pane_id":"%2"}])"}},
       "s pane list\ns pane send-text %1 hi\n"},
      {"not JSON, then no agent, then a pane id that is not text, then one",
       {{"a", "nope"},
        {"b", R"([{"agent":"codex","pane_id":"%1"}])"},
        {"c", R"([{"agent":"claude","pane_id":7}])"},
        {"d", R"([{"agent":"claude","pane_id":"%4"}])"}},
       "a pane list\nb pane list\nc pane list\nd pane list\nd pane send-text %4 hi\n"},
  };
  for (const auto& c : cases) {
    FakeVornd vornd;
    for (const auto& [name, panes] : c.sessions) vornd.session(name, panes);
    // The daemon address is not used on the multiplexer route.
    EXPECT_TRUE(term_send("unused:1", "vornd", "hi", "")) << c.name;
    EXPECT_EQ(vornd.calls(), c.calls) << c.name;
  }
}

TEST(DictationTest, TypingEnterTheCacheAndFailures) {
  FakeVornd vornd;
  vornd.session("s", R"([{"agent":"claude","pane_id":"%3"}])");
  // "?raw=1" is ignored on this route; only enter=1 changes what is typed.
  EXPECT_TRUE(term_send("", "vornd", "one", "?raw=1"));
  EXPECT_TRUE(term_send("", "vornd", "two", "?enter=1"));
  EXPECT_TRUE(term_send("", "vornd", "\xff", ""));
  // One lookup serves the three sends; enter=1 adds a carriage return; bad bytes are replaced.
  EXPECT_EQ(
      vornd.calls(),
      "s pane list\ns pane send-text %3 one\ns pane send-text %3 two\r\ns pane send-text %3 \xef\xbf\xbd\n");
  // The script still exits with 0, but the "error" key in its output makes the send fail; the
  // cached pane %3 is what is named in the log.
  vornd.send_answer(R"({"error":{"message":"no such pane"}})");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(term_send("", "vornd", "x", ""));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quarn-voice] vornd send to %3 failed\n");
}

TEST(DictationTest, AFailedLookupIsRememberedForTenSeconds) {
  FakeVornd vornd;
  testing::internal::CaptureStderr();
  // At this point no sessions folder exists, so the lookup runs no command, logs that nothing was
  // found, and caches that result.
  EXPECT_FALSE(term_send("", "vornd", "x", ""));
  vornd.session("s", R"([{"agent":"claude","pane_id":"%3"}])");
  // The session now exists, but the cached empty result is used within 10 seconds, so calls()
  // stays empty.
  EXPECT_FALSE(term_send("", "vornd", "y", ""));
  // Only the first call looked (and said so); the second answered from the cache at once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quarn-voice] no Vornd pane with Claude found\n");
  EXPECT_EQ(vornd.calls(), "");
}

TEST(DictationTest, ProgramAndSessionFolders) {
  {
    ScopedEnv blank("QUARN_VOICE_VORND", "   ");
    EXPECT_EQ(vornd_bin(), platform::vornd_binary());
  }
  {
    ScopedEnv spaced("QUARN_VOICE_VORND", " /opt/v ");
    EXPECT_EQ(vornd_bin(), " /opt/v ");
  }
  TempDir dir;
  EXPECT_EQ(platform::vornd_binary_from(dir.path()), "vornd");
  write_text(dir / "vornd", "");
  // A regular file is enough to be chosen; the file is empty and not executable.
  EXPECT_EQ(platform::vornd_binary_from(dir.path()), (dir / "vornd").string());
  EXPECT_EQ(platform::vornd_binary_from(std::nullopt), "vornd");
  using Dirs = std::vector<fs::path>;
  EXPECT_EQ(platform::vornd_sessions_dirs_from("/h", "/c"),
            (Dirs{"/h/.config/vornd/sessions", "/c/vornd/sessions"}));
  // XDG_CONFIG_HOME equal to HOME/.config yields the same folder twice, so it is kept once.
  EXPECT_EQ(platform::vornd_sessions_dirs_from("/h", "/h/.config"), (Dirs{"/h/.config/vornd/sessions"}));
  EXPECT_EQ(platform::vornd_sessions_dirs_from(std::nullopt, "/c"), (Dirs{"/c/vornd/sessions"}));
  EXPECT_EQ(platform::vornd_sessions_dirs_from(std::nullopt, std::nullopt), Dirs{});
}

TEST(DictationTest, ASlowDaemonCostsAtMostTheDeadlineAndNeverTheLoop) {
  using namespace std::chrono_literals;
  using common::test::ScriptedServer;
  using common::test::send_bytes;
  const struct Case {
    const char* name;
    std::string answer;
    std::chrono::milliseconds pace;  // between the answer's bytes; zero: all at once
    bool sent;
    std::chrono::milliseconds within;
  } cases[] = {
      // Its status line takes longer than the deadline to arrive.
      {"trickling", "HTTP/1.1 200 OK\r\n\r\n", 400ms, false, kTerminalTimeout + 2s},
      // Complete by its length, then left open: done at the end of the body, not at a time-out.
      {"kept open", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0ms, true, kTerminalTimeout - 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer daemon([&](ScriptedServer& s, int fd) {
      if (c.pace.count() == 0) {
        send_bytes(fd, c.answer);
      } else {
        for (char byte : c.answer) {
          // The loop stops early if the server is shutting down or the client has already hung up.
          if (s.stopping() || !send_bytes(fd, std::string_view(&byte, 1))) return;
          std::this_thread::sleep_for(c.pace);  // the slow daemon's pace
        }
      }
      // The connection is held until the client closes it or 20 s pass, so only the client's own
      // deadline can end the exchange sooner.
      s.wait_for_hang_up(fd, 20s);
    });
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(term_send(daemon.address(), "main", "hi", ""), c.sent);
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.within);
    // The captured output is read only to end the capture; its content is not checked.
    testing::internal::GetCapturedStderr();
  }
}

TEST(DictationTest, TypistSendsInOrderWhileTheCallerGoesOn) {
  // The daemon holds its first answer until the caller has gone on with its own work.
  std::promise<void> caller_went_on;
  auto went_on = caller_went_on.get_future().share();
  common::test::ScriptedServer daemon([went_on](common::test::ScriptedServer& s, int fd) {
    // Only the first request waits, for up to 20 s, until the caller has signalled that type()
    // returned.
    if (s.requests().size() == 1) went_on.wait_for(std::chrono::seconds(20));
    common::test::send_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  std::promise<std::vector<bool>> results;
  {
    std::vector<bool> got;
    // `got` is touched only on the typing thread; the second callback hands a copy of it to the
    // promise.
    Typist typist([&](std::string_view text, const std::string& options) {
      return term_send(daemon.address(), "main", text, options);
    });
    typist.type("first", "", [&](bool sent) { got.push_back(sent); });
    typist.type("\r", "?raw=1", [&](bool sent) {
      got.push_back(sent);
      results.set_value(got);
    });
    // Both type() calls have returned by now, while the first request is still waiting on this
    // promise.
    caller_went_on.set_value();  // reached only because type() did not wait for the daemon
    auto future = results.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<bool>{true, true}));
  }
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The requests arrive in the order of the type() calls, and each carries its own options.
  EXPECT_TRUE(requests[0].starts_with("POST /api/send/main HTTP/1.1\r\n")) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("POST /api/send/main?raw=1 HTTP/1.1\r\n")) << requests[1];
}

}  // namespace
}  // namespace voice
