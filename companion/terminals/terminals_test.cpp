#include "companion/terminals/terminals.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/json.h"
#include "common/process.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"
#include "companion/testing/real_stations.h"

namespace companion::terminals {
namespace {

namespace fs = std::filesystem;
using common::test::ScopedEnv;
using common::test::TempDir;

// The first lookup runs before anything exists in the install folder, so its answer is either the
// bare name or a program built beside this test binary; only in the bare-name case can the
// install-folder branch be observed.
TEST(TerminalsTest, VorndLookupOrder) {
  TempDir dir;
  // Nothing installed there: the bare name, found on PATH when run (unless one was built beside us).
  fs::path found = vornd_binary(dir / "libexec");
  // Written only after the first lookup, so that first answer cannot come from the install folder.
  common::test::write_text(dir / "libexec/vornd", "#!/bin/sh\n");
  if (found != "vornd") {
    // The executable's own folder wins over the install folder.
    EXPECT_EQ(found.parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
  } else {
    EXPECT_EQ(vornd_binary(dir / "libexec"), dir / "libexec/vornd");
  }
}

}  // namespace
}  // namespace companion::terminals

namespace companion::terminals {
namespace {

using common::test::write_text;
using nlohmann::json;

using common::test::message_of;

// The expected ids are fixed numbers, so any change to the hash seed, the "<session>@<started_at>"
// input or the cleared top bit fails here; an empty start time still hashes the "@".
TEST(StationTest, NamesIdsAndStamps) {
  EXPECT_EQ(session_id("quarn-0123abcd-ai-left-1", ""), 8971211345315706592ULL);
  EXPECT_EQ(session_id("quarn-0123abcd-ai-left-1", "2026-01-01T00:00:00+00:00"), 6912932857779297751ULL);

  TempDir dir;
  // The program path does not exist; nothing in this test runs the multiplexer, only names and
  // stamp files.
  VorndManager m(dir.path(), "https://app.example/:id", "/nonexistent/vornd");
  ASSERT_EQ(m.account_id().size(), 32u);
  // The first 8 characters of the 32-character account id, and the station with its colons turned
  // into hyphens.
  EXPECT_EQ(m.session_name("ai:left:1"), "quarn-" + m.account_id().substr(0, 8) + "-ai-left-1");
  EXPECT_EQ(m.stamp_file("right:pty:3"), dir / ".quarn/terminals/right-pty-3.started");

  // The stamp holds surrounding spaces and a newline; info trims them when it reads started_at.
  write_text(m.stamp_file("ai:left:1"), "  2026-01-01T00:00:00+00:00\n");
  SessionInfo info = m.info("ai:left:1", true, "idle");
  EXPECT_EQ(info.started_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(info.session_id, session_id(m.session_name("ai:left:1"), "2026-01-01T00:00:00+00:00"));
  // Keys come out sorted; cols and rows are 0 because info is given no size.
  EXPECT_EQ(common::json_text(info.to_json()),
            R"({"agent_status":"idle","backend":"vornd","cols":0,"output_bytes":null,"pid":null,)"
            R"("replay_available":true,"rows":0,"running":true,"session_id":)" +
                std::to_string(info.session_id) +
                R"(,"started_at":"2026-01-01T00:00:00+00:00","station_id":"ai:left:1"})");

  // The first start time stays.
  m.mark_started("ai:left:1");
  // mark_started keeps an existing stamp byte for byte, untrimmed text included.
  EXPECT_EQ(common::read_file(m.stamp_file("ai:left:1")), "  2026-01-01T00:00:00+00:00\n");
  m.mark_started("right:pty:1");
  // A fresh stamp from rfc3339 with no fraction is exactly 25 characters (10 for the date, "T", 8
  // for the time, 6 for "+00:00"); a fraction only lengthens it.
  EXPECT_EQ(m.info("right:pty:1", false, "unknown").started_at.size() >= 25, true);
}

TEST(StationTest, StationsAndSizes) {
  // Agent stations get a command, shell stations none.
  EXPECT_EQ(station_command("ai:left:1"), "claude");
  EXPECT_EQ(station_command("ai:left:2"), "agy");
  EXPECT_EQ(station_command("right:pty:4"), std::nullopt);
  // Matching is exact: an unknown number, upper case, the empty string and the hyphenated session
  // form are all rejected.
  for (const char* bad : {"ai:left:5", "AI:LEFT:1", "", "ai-left-1"})
    EXPECT_EQ(message_of([&] { station_command(bad); }), "Invalid terminal station") << bad;
  struct Size {
    uint64_t cols, rows;
    bool ok;
  } sizes[] = {{2, 1, true},     {500, 300, true}, {1, 1, false},
               {501, 24, false}, {80, 0, false},   {80, 301, false}};
  for (const auto& s : sizes)
    EXPECT_EQ(message_of([&] { size_ok(s.cols, s.rows); }), s.ok ? "(no error)" : "Invalid terminal size");
}

/// A scriptable multiplexer: a shell script answering by its arguments and logging every call.
class FakeVornd {
 public:
  // Each call appends "args|VORND_NO_COLOR|VORND_CONFIG_PATH" to the log, then "$*" is matched
  // against the given patterns; a leading "*" lets a pattern match whatever "--session <name>"
  // prefix the manager puts first, and "${VAR-}" prints nothing when the variable is unset.
  explicit FakeVornd(const std::string& cases_body) {
    fs::create_directories(root());  // a workspace exists before any station does
    program_ = dir_ / "vornd";
    write_text(program_, "#!/bin/sh\necho \"$*|${VORND_NO_COLOR-}|${VORND_CONFIG_PATH-}\" >> \"" +
                             (dir_ / "log").string() + "\"\ncase \"$*\" in\n" + cases_body + "\nesac\n");
    // Without the execute bit the script could not be run as a program.
    fs::permissions(program_, fs::perms::owner_all);
  }
  const fs::path& program() const { return program_; }
  // Keeps the part of each logged line before the first "|", i.e. the arguments without the
  // environment values.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text;
    try {
      text = common::read_file(dir_ / "log");
    } catch (const common::Error&) {
      // No log yet: nothing was called.
    }
    // Every logged line ends in a newline, since each is written by echo.
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      out.push_back(line.substr(0, line.find('|')));
      pos = nl + 1;
    }
    return out;
  }
  fs::path root() const { return dir_ / "ws"; }

 private:
  TempDir dir_;
  fs::path program_;
};

// Each case is chosen by the last arguments, so one fake covers every way an answer can be read:
// empty output, failure exit, non-JSON text, a string error, an object error, no result and padded
// JSON.
TEST(StationTest, CliAnswerRules) {
  FakeVornd fake(
      "*' pane run p1 ok') exit 0 ;;\n"
      "*' pane run p1 fail') exit 1 ;;\n"
      "*' pane list') echo '{\"result\":{\"panes\":[]}}' ;;\n"
      "*' text') echo 'not json at all' ;;\n"
      "*' strerr') echo '{\"error\":\"plain\"}' ;;\n"
      "*' objerr') echo '{\"error\":{\"message\":\"Session is gone\"}}'; exit 0 ;;\n"
      "*' noresult') echo '{\"other\":1}' ;;\n"
      "*' result') echo '  {\"result\":{\"a\":1}}  ' ;;\n");
  VorndManager m(fake.root(), "label", fake.program());
  EXPECT_EQ(m.cli("ai:left:1", {"pane", "run", "p1", "ok"}), nullptr);
  // A failing exit with no output still throws, with nothing after the prefix.
  EXPECT_EQ(message_of([&] { m.cli("ai:left:1", {"pane", "run", "p1", "fail"}); }), "Vornd answered: ");
  EXPECT_TRUE(m.panes("ai:left:1").empty());
  // An empty pane list counts as running: the server answered, with or without panes.
  EXPECT_TRUE(m.running("ai:left:1"));
  EXPECT_EQ(message_of([&] { m.cli("ai:left:1", {"text"}); }), "Vornd answered: not json at all");
  // A string error gives only the generic message; its text is not shown.
  EXPECT_EQ(message_of([&] { m.cli("ai:left:1", {"strerr"}); }), "Vornd error");
  // An error object wins even though the exit status is 0.
  EXPECT_EQ(message_of([&] { m.cli("ai:left:1", {"objerr"}); }), "Session is gone");
  EXPECT_EQ(m.cli("ai:left:1", {"noresult"}), nullptr);
  EXPECT_EQ(m.cli("ai:left:1", {"result"}), json({{"a", 1}}));
  // Every command is sent with "--session <session name>" before its own arguments.
  EXPECT_EQ(fake.calls().front(), "--session " + m.session_name("ai:left:1") + " pane run p1 ok");

  // With no program, cli throws the not-installed message while running answers false instead of
  // throwing.
  VorndManager missing(fake.root(), "label", "/nonexistent/vornd");
  EXPECT_EQ(message_of([&] {
              missing.cli("ai:left:1", {"pane", "list"});
            }),
            "Vornd is not installed (QUARN Companion bundles it)");
  EXPECT_FALSE(missing.running("ai:left:1"));
}

// "done" counts as idle; matching is case-sensitive, and a non-string status, a missing key or a
// pane that is not an object gives "unknown".
TEST(StationTest, PaneStatusReading) {
  struct Case {
    json pane;
    const char* status;
  } cases[] = {
      {json{{"agent_status", "idle"}}, "idle"},
      {json{{"agent_status", "done"}}, "idle"},
      {json{{"agent_status", "working"}}, "working"},
      {json{{"agent_status", "blocked"}}, "blocked"},
      {json{{"agent_status", "Idle"}}, "unknown"},
      {json{{"agent_status", 1}}, "unknown"},
      {json{{"id", "p"}}, "unknown"},
      {json("idle"), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(pane_status(&c.pane), c.status) << c.pane.dump();
  EXPECT_EQ(pane_status(nullptr), "unknown");
}

TEST(StationTest, NoticesWaitForAQuietOwnerAndAnIdleAgent) {
  FakeVornd fake(
      "*right-pty-1' pane list') cat \"$(dirname \"$0\")/panes\" ;;\n"
      "*' pane run '*) exit 0 ;;\n");
  auto panes_file = fake.program().parent_path() / "panes";
  write_text(panes_file, R"({"result":{"panes":[{"id":"%1","agent_status":"idle"}]}})");
  VorndManager m(fake.root(), "label", fake.program());
  // The lambda captures now by reference, so each later "now +=" moves the manager's clock.
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  m.set_clock([&] { return now; });

  m.record_owner_input("right:pty:1");
  now += std::chrono::seconds(29);
  // At 29 s after the owner's typing the notice is refused before the multiplexer is asked at all,
  // as the empty log shows.
  EXPECT_FALSE(m.send_line("right:pty:1", "[QUARN] hi"));
  EXPECT_TRUE(fake.calls().empty());  // held back without asking the multiplexer
  // At exactly 30 s the hold is over, so the boundary itself counts as quiet.
  now += std::chrono::seconds(1);
  EXPECT_TRUE(m.send_line("right:pty:1", "[QUARN] hi!"));
  // The notice goes into the first pane by its id; its trailing punctuation arrives replaced by
  // the multibyte bytes shown, so the typed text differs from the notice.
  EXPECT_EQ(fake.calls().back(),
            "--session " + m.session_name("right:pty:1") + " pane run %1 [QUARN] hi\xEF\xBC\x81");

  // Working, blocked, no status, an idle pane without an id and no panes at all each give false
  // rather than an error.
  for (const char* panes :
       {R"({"result":{"panes":[{"id":"%1","agent_status":"working"}]}})",
        R"({"result":{"panes":[{"id":"%1","agent_status":"blocked"}]}})",
        R"({"result":{"panes":[{"id":"%1"}]}})", R"({"result":{"panes":[{"agent_status":"idle"}]}})",
        R"({"result":{"panes":[]}})"}) {
    write_text(panes_file, panes);
    EXPECT_FALSE(m.send_line("right:pty:1", "[QUARN] hi")) << panes;
  }
  // An error answer from the pane list is thrown to the caller rather than turned into false.
  write_text(panes_file, R"({"error":{"message":"Session is gone"}})");
  EXPECT_EQ(message_of([&] { m.send_line("right:pty:1", "[QUARN] hi"); }), "Session is gone");
  EXPECT_EQ(message_of([&] { m.send_line("right:pty:1", "no label"); }),
            "Only labelled QUARN notices may be injected");
}

// The fake keeps state in files named after the session ("$2" after "--session", "$3" in "session
// stop"): "server" creates up-<session>, "workspace create" creates ws-<session>, and pane list
// fails without up, is empty with up only, and shows one idle pane with ws.
TEST(StationTest, LifecycleAgainstAScriptedMultiplexer) {
  // Panes appear once a workspace exists; the session list follows a state file.
  FakeVornd fake(
      "*' pane list') if [ -f \"$(dirname \"$0\")/ws-$2\" ]; then echo "
      "'{\"result\":{\"panes\":[{\"id\":\"%0\","
      "\"agent_status\":\"idle\"}]}}'; elif [ -f \"$(dirname \"$0\")/up-$2\" ]; then echo "
      "'{\"result\":{\"panes\":[]}}';"
      " else echo '{\"error\":{\"message\":\"no server\"}}'; exit 1; fi ;;\n"
      "*' server') touch \"$(dirname \"$0\")/up-$2\" ;;\n"
      "*' workspace create '*) touch \"$(dirname \"$0\")/ws-$2\"; echo "
      "'{\"result\":{\"root_pane\":{\"pane_id\":\"%0\"}}}' ;;\n"
      "*' pane run '*) exit 0 ;;\n"
      "'session list') for f in \"$(dirname \"$0\")\"/up-*; do [ -f \"$f\" ] && echo \"${f##*/up-} "
      "running\"; done ;;\n"
      "'session stop '*) rm -f \"$(dirname \"$0\")/up-$3\" \"$(dirname \"$0\")/ws-$3\" ;;\n");
  fs::create_directories(fake.root());
  // with_overrides takes an rvalue, so it is called on the temporary; right:pty:1 gets a command
  // in place of none.
  VorndManager m =
      VorndManager(fake.root(), "label", fake.program()).with_overrides({{"right:pty:1", "htop"}});
  // 50 polls 5 ms apart allow about 250 ms for the server to come up.
  m.set_timings({.start_poll = std::chrono::milliseconds(5),
                 .start_checks = 50,
                 .retry_step = std::chrono::milliseconds(1),
                 .owner_hold = std::chrono::seconds(30)});

  EXPECT_EQ(message_of([&] { m.start("ai:left:1", 1, 24); }), "Invalid terminal size");
  EXPECT_EQ(message_of([&] { m.start("ai:left:9", 80, 24); }), "Invalid terminal station");
  // Nothing is stamped and no session exists yet, so nothing is listed.
  EXPECT_TRUE(m.list().empty());

  // A fresh start reports "unknown" even though the fake's pane would then read idle.
  SessionInfo first = m.start("ai:left:1", 80, 24);
  EXPECT_TRUE(first.running);
  EXPECT_EQ(first.agent_status, "unknown");
  EXPECT_FALSE(first.started_at.empty());
  const std::string session = m.session_name("ai:left:1");
  auto calls = fake.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "--session " + session + " workspace create --cwd " + fake.root().string() +
                          " --label ai:left:1"),
            calls.end());
  // The station command runs last, in the root pane that workspace create returned.
  EXPECT_EQ(calls.back(), "--session " + session + " pane run %0 claude");

  // A second start: pane lists only, same stamp, the agent's status.
  size_t before = fake.calls().size();
  // With the workspace already there, a second start only lists panes: no server start, no
  // workspace create, and the first stamp stays.
  SessionInfo again = m.start("ai:left:1", 80, 24);
  EXPECT_EQ(again.started_at, first.started_at);
  EXPECT_EQ(again.agent_status, "idle");
  for (size_t i = before; i < fake.calls().size(); ++i)
    EXPECT_EQ(fake.calls()[i], "--session " + session + " pane list");

  // Shell stations run nothing unless overridden.
  m.start("right:pty:2", 80, 24);
  EXPECT_EQ(fake.calls().back().find("pane run"), std::string::npos);
  m.start("right:pty:1", 80, 24);
  EXPECT_EQ(fake.calls().back(), "--session " + m.session_name("right:pty:1") + " pane run %0 htop");

  // Listing follows kStations order, so right:pty:1 comes before right:pty:2.
  auto listed = m.list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].station_id, "ai:left:1");
  EXPECT_EQ(listed[1].station_id, "right:pty:1");

  // Stopping removes the fake's state and the stamp, so started_at comes back empty.
  SessionInfo stopped = m.stop("ai:left:1");
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.started_at, "");
  EXPECT_FALSE(fs::exists(m.stamp_file("ai:left:1")));
  EXPECT_EQ(m.list().size(), 2u);
  // A station that never ran still gets a record back from stop.
  EXPECT_EQ(m.stop("ai:left:4").agent_status, "unknown");  // never ran: still answers
}

// Pane lists always fail here; the counts show that list retries them only for stations the
// session list names, and for every station when that list fails: 24 = 8 stations × 3 attempts,
// matching the 3 for the one named session.
TEST(StationTest, OnlyStationsWithASessionHaveTheirPaneListsRetried) {
  const auto pane_lists = [](const FakeVornd& fake) {
    auto calls = fake.calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.ends_with(" pane list"); });
  };
  struct Case {
    const char* what;
    std::string session_list;  // the fake's answer to "session list", {1} the name of right:pty:1
    long pane_lists;
  } cases[] = {
      {"no session at all", "exit 0", 0},
      {"another session only", "echo 'other running'", 0},
      {"one session left behind, no server", "echo '{1} stopped'", 3},
      {"a session list that fails", "echo '{1} stopped'; exit 1", 24},
  };
  for (const auto& c : cases) {
    // The session-list answer is sourced from a file each case writes, so its "exit" sets the
    // fake's exit status.
    FakeVornd fake("*' pane list') exit 1 ;;\n'session list') . \"$(dirname \"$0\")/session-list\" ;;\n");
    VorndManager m(fake.root(), "label", fake.program());
    m.set_timings({.start_poll = std::chrono::milliseconds(1),
                   .start_checks = 1,
                   .retry_step = std::chrono::milliseconds(1),
                   .owner_hold = std::chrono::seconds(30)});
    std::string answer = c.session_list;
    // The session name depends on the account id, so it is filled in only once the manager exists.
    if (size_t at = answer.find("{1}"); at != std::string::npos)
      answer.replace(at, 3, m.session_name("right:pty:1"));
    write_text(fake.program().parent_path() / "session-list", answer + "\n");
    // No pane list ever succeeds, so no case lists a station.
    EXPECT_TRUE(m.list().empty()) << c.what;
    EXPECT_EQ(pane_lists(fake), c.pane_lists) << c.what;
  }
}

TEST(StationTest, StampedStationWithFailingPanesIsListedWhenTheSessionRuns) {
  FakeVornd fake(
      "*' pane list') exit 1 ;;\n"
      "'session list') echo \"$(cat \"$(dirname \"$0\")/sessions\")\" ;;\n"
      "'session '*) exit 0 ;;\n");
  VorndManager m(fake.root(), "label", fake.program());
  m.set_timings({.start_poll = std::chrono::milliseconds(1),
                 .start_checks = 2,
                 .retry_step = std::chrono::milliseconds(1),
                 .owner_hold = std::chrono::seconds(30)});
  // The extra spaces show that the session list is split on runs of whitespace.
  write_text(fake.program().parent_path() / "sessions",
             m.session_name("right:pty:3") + "   running\nother running");
  m.mark_started("right:pty:3");
  m.mark_started("right:pty:4");
  // Both stations are stamped, but only right:pty:3's session is named running, so right:pty:4 is
  // left out; with no pane read its status stays "unknown".
  auto listed = m.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].station_id, "right:pty:3");
  EXPECT_EQ(listed[0].agent_status, "unknown");
  // A stop that leaves the session running is an error, and the stamp stays.
  EXPECT_EQ(message_of([&] { m.stop("right:pty:3"); }),
            "Vornd did not stop the terminal session; it is still running.");
  EXPECT_TRUE(fs::exists(m.stamp_file("right:pty:3")));
  // A server that never answers.
  EXPECT_EQ(message_of([&] { m.start("right:pty:1", 80, 24); }), "Vornd did not start in time");
}

}  // namespace
}  // namespace companion::terminals

namespace companion::terminals {
namespace {

/// Stations against the tmux-backed stand-in in a scratch HOME, with a fake agent in ai:left:1.
class RealStationTest : public ::testing::Test {
 protected:
  std::string screen(std::string_view station) { return stations_.screen(station); }
  bool screen_shows(std::string_view station, const std::string& text) {
    return stations_.screen_shows(station, text);
  }

  companion::test::RealStations stations_{"ai:left:1"};
  // Declared after stations_, so stations_ is already built when this reference is bound.
  VorndManager& manager_ = stations_.manager();
};

TEST_F(RealStationTest, StartResumeListStop) {
  SessionInfo first = manager_.start("ai:left:1", 80, 24);
  EXPECT_TRUE(first.running);
  EXPECT_TRUE(screen_shows("ai:left:1", "fake-claude-started"));
  // The session id comes from the name and the kept stamp, so it repeats too.
  SessionInfo again = manager_.start("ai:left:1", 80, 24);
  EXPECT_EQ(again.started_at, first.started_at);
  EXPECT_EQ(again.session_id, first.session_id);
  EXPECT_EQ(again.agent_status, "idle");

  manager_.start("right:pty:2", 80, 24);
  auto listed = manager_.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].station_id, "ai:left:1");
  EXPECT_EQ(listed[1].station_id, "right:pty:2");
  EXPECT_EQ(listed[1].agent_status, "unknown");  // a bare shell reports nothing

  // A stamped station whose server went away is brought back by start_server (as connect does).
  common::ProcessCommand stop((fs::path(QUARN_BIN_DIR) / "vornd").string(),
                              {"session", "stop", manager_.session_name("right:pty:2")});
  common::run_process(stop);
  EXPECT_FALSE(manager_.running("right:pty:2"));
  manager_.start_server("right:pty:2");
  EXPECT_TRUE(manager_.running("right:pty:2"));

  SessionInfo stopped = manager_.stop("ai:left:1");
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(manager_.running("ai:left:1"));
  listed = manager_.list();
  ASSERT_EQ(listed.size(), 0u);  // right:pty:2's server is up but has no workspace yet
}

TEST_F(RealStationTest, NoticesReachOnlyAnIdleAgent) {
  manager_.start("ai:left:1", 80, 24);
  ASSERT_TRUE(screen_shows("ai:left:1", "fake-claude-started"));
  // Waits until the agent's pane is listed before sending, so the idle check has something to
  // read.
  ASSERT_TRUE(stations_.listed("ai:left:1"));
  // Some punctuation in the notice arrives as the multibyte sequences shown, so the screen check
  // looks for those bytes.
  EXPECT_TRUE(manager_.send_line("ai:left:1", "[QUARN] New message from Ann: lunch? (1pm)"));
  EXPECT_TRUE(screen_shows("ai:left:1",
                           "[QUARN] New message from Ann: lunch\xEF\xBC\x9F \xEF\xBC\x88"
                           "1pm\xEF\xBC\x89"));

  // A plain shell never reports idle, so nothing is typed into it.
  manager_.start("right:pty:1", 80, 24);
  // The shell's status is never idle, so send_line returns false and nothing is typed.
  EXPECT_FALSE(manager_.send_line("right:pty:1", "[QUARN] hello"));
  EXPECT_EQ(screen("right:pty:1").find("[QUARN]"), std::string::npos);
}

}  // namespace
}  // namespace companion::terminals
