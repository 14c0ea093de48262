// Views of real stations: the tmux-backed vornd stand-in, a real pseudo-terminal, real shells.

#include "companion/terminals/terminal_stream.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/error.h"
#include "common/json.h"
#include "common/process.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace companion::terminals {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using common::test::ScopedEnv;
using common::test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

/// A scratch HOME with a started shell station, and an io thread with a worker pool.
class StreamTest : public ::testing::Test {
 protected:
  // Creates the folders that HOME and TMPDIR point at, then starts the station at 80 x 24, so
  // every test begins with a running shell session. The test timings let a start poll up to 100
  // times at 50ms, about five seconds, and hold notices for 30s after typing.
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    manager_.set_timings({.start_poll = 50ms, .start_checks = 100, .retry_step = 10ms, .owner_hold = 30s});
    manager_.start(station_, 80, 24);
  }
  // Always asks for a stop, so no session outlives the scratch HOME, even when a test failed
  // halfway.
  void TearDown() override {
    try {
      manager_.stop(station_);
    } catch (const common::Error&) {
      // Clean-up: a station the test already stopped is fine.
    }
  }

  /// Runs one coroutine on the io thread to its end (or fails the test after `limit`).
  template <class T>
  T run(awaitable<T> task, std::chrono::seconds limit = 20s) {
    // The future receives the coroutine's result, or its exception, which `get()` rethrows so that
    // a throw inside the coroutine fails the test. `restart()` is needed because `run_for` leaves
    // the context stopped once it runs out of work, and one test may call `run` twice.
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The test thread itself is the io thread here: it drives the context in 20ms slices and
    // checks the deadline between slices.
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      io_.run_for(20ms);
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "timed out";
    return future.get();
  }

  // Binds the test's station on the test's io context and pool; `timings` lets a test shorten the
  // status period.
  awaitable<std::unique_ptr<TerminalStream>> open(StreamTimings timings = {}) {
    co_return co_await terminals::bind(manager_, station_, io_, pool_, timings);
  }

  /// Collects output until `needle` shows up (true) or `limit` passes (false).
  awaitable<bool> read_until(TerminalStream& stream, std::string needle, std::chrono::milliseconds limit,
                             std::vector<json>* statuses = nullptr) {
    // Follows the same pattern the header sets out for the relay's pump: take what is ready, stop
    // once the view ended, ask for status when it is due, otherwise nap. `seen_` is a member, so a
    // needle split across two chunks still matches, and a later call still sees earlier output.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto ready = stream.take_ready()) {
        // Non-output bodies such as the replay are skipped, but the loop goes straight back to
        // `take_ready()` so the backlog is drained before any nap.
        if ((*ready)["type"] == "output") {
          seen_ += *common::base64_decode((*ready)["data"].get<std::string>());
          if (seen_.find(needle) != std::string::npos) co_return true;
        }
        continue;
      }
      if (stream.ended()) co_return false;
      if (stream.status_due()) {
        auto status = co_await stream.check_status();
        // Status bodies are kept only when the caller passed a vector; `check_status()` gives none
        // when nothing changed.
        if (status && statuses) statuses->push_back(*status);
        continue;
      }
      // A plain 20ms timer instead of `wait_ready()` keeps each pass short, so the deadline is
      // checked at least every 20ms.
      asio::steady_timer nap(io_, 20ms);
      stream.wake();
      co_await nap.async_wait(asio::use_awaitable);
    }
    co_return false;
  }

  static json typed(std::string_view text) {
    // Input bodies carry raw bytes base64-encoded; callers end a line with "\r", as the Enter key
    // sends.
    return json{{"type", "input"}, {"data", common::base64_encode(text)}};
  }

  std::string vornd(std::vector<std::string> args) {
    // Runs the multiplexer binary directly, outside the manager, and returns its standard output;
    // the status test uses it to act as the agent would.
    common::ProcessCommand cmd((fs::path(QUARN_BIN_DIR) / "vornd").string(), std::move(args));
    return common::run_process(cmd).out;
  }

  TempDir dir_;
  // Fields are built in declaration order, so the scratch folder exists and the environment is set
  // before `manager_` is constructed, and both are restored only after the manager, io context and
  // pool are destroyed.
  ScopedEnv home_{"HOME", (dir_ / "home").c_str()};
  ScopedEnv config_{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv tmpdir_{"TMPDIR", (dir_ / "tmp").c_str()};
  ScopedEnv tmux_{"TMUX", nullptr};
  VorndManager manager_{dir_.path(), "https://app.example/:device", fs::path(QUARN_BIN_DIR) / "vornd"};
  const std::string station_ = "right:pty:1";
  // A concurrency hint of 1 matches the single io thread that `run` drives; the pool's four
  // threads take the blocking steps.
  asio::io_context io_{1};
  asio::thread_pool pool_{4};
  std::string seen_;
};

TEST_F(StreamTest, ReplayThenTypedTextComesBack) {
  run([&]() -> awaitable<void> {
    auto stream = co_await open();
    auto replay = co_await stream->next();
    EXPECT_EQ((*replay)["type"], "replay");
    EXPECT_EQ((*replay)["data"], "");
    EXPECT_EQ((*replay)["controller"], true);
    EXPECT_EQ((*replay)["session"]["running"], true);
    EXPECT_EQ((*replay)["session"]["replay_available"], true);
    EXPECT_EQ((*replay)["session"]["cols"], 0);
    // The shell computes $((40+2)), so "hi-42" appears only in the shell's answer, never in the
    // echo of the typed keys.
    const json command = typed("echo hi-$((40+2))\r");
    co_await stream->input(command);
    EXPECT_TRUE(co_await read_until(*stream, "hi-42", 10s)) << seen_;
    // Typing notes the owner's input for notices.
    EXPECT_TRUE(manager_.last_owner_input(station_).has_value());
  }());
}

// All cases run in order on one view, so an accepted resize or claim stays in effect for the cases
// after it.
TEST_F(StreamTest, InputRules) {
  run([&]() -> awaitable<void> {
    auto stream = co_await open();
    struct Case {
      json body;
      std::string error;  // empty: accepted
    } cases[] = {
        {json{{"type", "claim"}}, ""},
        {json{{"type", "input"}, {"data", ""}}, ""},
        {json{{"type", "input"}, {"data", common::base64_encode(std::string(65536, ' '))}}, ""},
        {json{{"type", "input"}, {"data", common::base64_encode(std::string(65537, ' '))}},
         "Input too large"},
        {json{{"type", "input"}}, "Input required"},
        {json{{"type", "input"}, {"data", 5}}, "Input required"},
        {json{{"type", "input"}, {"data", "aGk"}}, "Invalid padding"},
        {json{{"type", "input"}, {"data", "a!=="}}, "Invalid symbol 33, offset 1."},
        {json{{"type", "Input"}, {"data", "aGk="}}, "Invalid terminal input"},
        {json{{"data", "aGk="}}, "Invalid terminal input"},
        {json{{"type", "resize"}}, "Columns required"},
        {json{{"type", "resize"}, {"cols", 80.0}, {"rows", 24}}, "Columns required"},
        {json{{"type", "resize"}, {"cols", -1}, {"rows", 24}}, "Columns required"},
        {json{{"type", "resize"}, {"cols", 80}}, "Rows required"},
        {json{{"type", "resize"}, {"cols", 1}, {"rows", 24}}, "Invalid terminal size"},
        {json{{"type", "resize"}, {"cols", 70000}, {"rows", 24}},
         "out of range integral type conversion attempted"},
        {json{{"type", "resize"}, {"cols", 100}, {"rows", 30}}, ""},
    };
    for (const auto& c : cases) {
      std::string got;
      try {
        co_await stream->input(c.body);
      } catch (const common::Error& e) {
        got = e.message();
      }
      // The body dump is cut to 80 characters so the 64 KiB cases stay readable in a failure
      // message.
      EXPECT_EQ(got, c.error) << c.body.dump().substr(0, 80);
    }
  }());
}

TEST_F(StreamTest, StatusBodiesFollowTheAgentAndTheSize) {
  run([&]() -> awaitable<void> {
    auto stream = co_await open({.status_period = 200ms});
    co_await stream->next();  // replay
    const json resize{{"type", "resize"}, {"cols", 100}, {"rows", 30}};
    co_await stream->input(resize);
    // Takes the id of the first pane, which is the pane whose status the manager reports.
    std::string pane = common::parse_json(
        vornd({"--session", manager_.session_name(station_), "pane", "list"}))["result"]["panes"][0]["id"];
    vornd({"--session", manager_.session_name(station_), "pane", "set-status", pane, "working"});
    std::vector<json> statuses;
    // The needle never appears, so the full 1500ms is spent polling; at a 200ms period that is
    // several checks, yet only one body is expected, because a body comes only when the status
    // changes.
    co_await read_until(*stream, "never printed", 1500ms, &statuses);
    EXPECT_EQ(statuses.size(), 1u);  // one change, one body
    if (statuses.empty()) co_return;
    EXPECT_EQ(statuses[0]["session"]["agent_status"], "working");
    // The status body carries the size from the earlier resize, 100 x 30.
    EXPECT_EQ(statuses[0]["session"]["cols"], 100);
    EXPECT_EQ(statuses[0]["session"]["rows"], 30);
    vornd({"--session", manager_.session_name(station_), "pane", "set-status", pane, "done"});
    statuses.clear();
    co_await read_until(*stream, "never printed", 1000ms, &statuses);
    EXPECT_EQ(statuses.size(), 1u);
    if (statuses.empty()) co_return;
    // "done" is reported as "idle", the same mapping `pane_status` applies.
    EXPECT_EQ(statuses[0]["session"]["agent_status"], "idle");
  }());
}

TEST_F(StreamTest, AViewEndsWithItsStationAndLeavesNoClient) {
  int client = run([&]() -> awaitable<int> {
    auto stream = co_await open({.status_period = 200ms});
    int pid = stream->client_pid();
    // Signal 0 only checks that the process exists; nothing is delivered.
    EXPECT_EQ(::kill(pid, 0), 0);
    co_return pid;  // the stream is dropped here: its client must go
  }());
  // The pid is polled until `kill` fails, which shows that dropping the view ended its client.
  EXPECT_TRUE(common::test::wait_until([&] { return ::kill(client, 0) != 0; }));
  EXPECT_TRUE(manager_.running(station_));  // the session keeps running

  run([&]() -> awaitable<void> {
    auto stream = co_await open({.status_period = 200ms});
    // Takes the replay off first, so the loop below waits only on what the stop causes.
    co_await stream->next();
    // Stops the station while the view is still open; the join returns only after the stop is
    // done.
    std::thread([this] { manager_.stop(station_); }).join();
    const auto start = std::chrono::steady_clock::now();
    // The view must end by itself, with `next()` giving none, and do so within 10s of the stop.
    while (co_await stream->next()) {
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }());
}

TEST_F(StreamTest, BindRefusesStationsThatDoNotRun) {
  run([&]() -> awaitable<void> {
    for (auto [station, message] :
         {std::pair{"ai:left:9", "Invalid terminal station"},
          std::pair{"right:pty:4", "not running: This terminal is not running. Use Start terminal."}}) {
      std::string got;
      try {
        co_await terminals::bind(manager_, station, io_, pool_);
      } catch (const StationNotRunning& e) {
        got = "not running: " + e.message();
      } catch (const common::Error& e) {
        got = e.message();
      }
      EXPECT_EQ(got, message);
    }
  }());
}

}  // namespace
}  // namespace companion::terminals
