/*
 * Tests the launcher end to end against FakeDeviceApi. Scripts in a scratch folder record each
 * program a launch starts by appending its arguments to a file, and the tests read those files
 * only after every child has ended. LaunchTest builds the scratch install and environment. The
 * record files and the credentials file are the state each test inspects. Each TEST_F gets a fresh
 * fixture, while the interactive test clears data and records between its own cases.
 */
#include "companion/core/winlaunch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "companion/core/pairing.h"
#include "companion/testing/fake_device_api.h"
#include "companion/testing/sandbox.h"

namespace companion::winlaunch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Error;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::write_text;
using companion::test::FakeDeviceApi;

constexpr const char* kDevice = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// save_credentials writes this token and set_me_answer is given the same one, so the /me answer
// applies to the saved device.
const std::string kToken(64, 'a');

void install_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  // owner_all includes execute permission, so the scripts run through their shebang line.
  fs::permissions(path, fs::perms::owner_all);
}

/// Whether a child of this process runs (a zombie awaiting its reaper has ended).
bool child_running() {
  std::error_code ec;
  // With the error_code form an unreadable /proc yields no entries, so this reports no child
  // rather than throwing.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // not a process, or gone
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid() && state != 'Z') return true;
  }
  return false;
}

/// The lines of a file that detached children append to.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  const std::string text = common::read_file(path);
  // Only text ending in '\n' counts, so a partial last line from a child still writing is dropped.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

/// An install with a stand-in companion and installer script, a stand-in PowerShell and a fake
/// browser on PATH, and the data home in a scratch folder.
class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() {
    const std::string root = dir_.path().string();
    // The companion script appends its arguments as one line to `started`, so each start of the
    // agent leaves one record.
    install_script(dir_ / "install/quarn-companion", "echo \"$@\" >> '" + root + "/started'\n");
    write_text(dir_ / "install/tools-install.ps1", "# installs the tools\n");
    // The bin folder comes first on PATH below, so spawning powershell or xdg-open reaches these
    // recording scripts.
    install_script(dir_ / "bin/powershell", "echo \"$@\" >> '" + root + "/installer'\n");
    install_script(dir_ / "bin/xdg-open", FakeDeviceApi::browser_script(dir_.path()));
    env_.push_back(std::make_unique<ScopedEnv>("PATH", (root + "/bin:/usr/bin:/bin").c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", (root + "/home").c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (root + "/data").c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_STATE_HOME", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", nullptr));
    // With COMPUTERNAME unset the sign-in sends the fixed fallback name "Windows Computer".
    env_.push_back(std::make_unique<ScopedEnv>("COMPUTERNAME", nullptr));
  }

  // The server is the fake API's origin and the program is the recording script, so
  // start_connection runs that script.
  winlaunch::Setup here() const { return {api_.origin(), dir_ / "install/quarn-companion", {}}; }
  fs::path credentials() const { return dir_ / "data/quarn-companion/127.0.0.1.json"; }
  // Writes a version-1 credentials file for the fake server with kDevice and kToken, matching the
  // token given to set_me_answer.
  void save_credentials() const {
    write_text(credentials(), R"({"version":1,"server":")" + api_.origin() + R"(","device_id":")" + kDevice +
                                  R"(","device_token":")" + kToken + "\"}");
  }
  /// Waits until every program a launch started has ended: their records are then complete.
  /// posix_spawn returns once the child exists, so a launch that has returned has started all
  /// of them, as children of this process.
  static bool programs_done() {
    // Records are read only once no child of this process runs; zombies do not count.
    return common::test::wait_until([] { return !child_running(); });
  }
  /// What the launch started.
  struct Started {
    std::vector<std::string> agent, installer, opened;
  };
  Started started() const {
    // A failed wait fails the test, yet the records are still read and returned.
    EXPECT_TRUE(programs_done());
    return {lines_of(dir_ / "started"), lines_of(dir_ / "installer"), lines_of(dir_ / "opened")};
  }

  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  FakeDeviceApi api_;
};

TEST_F(LaunchTest, BackgroundNeedsCredentials) {
  // No credentials file exists yet, so the launch returns before any sign-in or start.
  launch(true, here());
  const Started s = started();
  EXPECT_TRUE(s.agent.empty());
  EXPECT_TRUE(s.installer.empty());
  EXPECT_TRUE(s.opened.empty());
  EXPECT_FALSE(fs::exists(credentials()));
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(LaunchTest, BackgroundStartsTheAgentAndTheInstaller) {
  save_credentials();
  launch(true, here());
  const Started s = started();
  // One line per start, the arguments joined by spaces as the script's echo writes them.
  EXPECT_EQ(s.agent, (std::vector<std::string>{"connect --credentials " + credentials().string()}));
  EXPECT_EQ(s.installer,
            (std::vector<std::string>{"-NoProfile -NonInteractive -WindowStyle Hidden -ExecutionPolicy "
                                      "Bypass -File " +
                                      (dir_ / "install/tools-install.ps1").string()}));
  EXPECT_TRUE(s.opened.empty());
  EXPECT_TRUE(api_.requests().empty());  // no sign-in in the background
}

TEST_F(LaunchTest, ARunningAgentIsLeftAlone) {
  save_credentials();
  // What a running `connect` holds.
  const int held = ::open(credentials().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(connection_running(credentials()));
  launch(true, here());
  const Started s = started();
  EXPECT_TRUE(s.agent.empty());
  EXPECT_TRUE(s.installer.empty());
  ::close(held);
  EXPECT_FALSE(connection_running(credentials()));
  EXPECT_FALSE(connection_running(dir_ / "missing.json"));
}

TEST_F(LaunchTest, InteractiveOpensTheWebAppOnlyWhenTheSignInChangedNothing) {
  // active: /me answers 200, so there is no sign-in and the web app opens; none: a sign-in with
  // the fallback name; revoked: a 401 forces a new sign-in named after COMPUTERNAME.
  enum class Saved { none, active, revoked };
  struct Case {
    Saved saved;
    const char* computer_name;
    std::string device_name;  // as the authorization page got it; empty: no sign-in
    bool web_app;
  } cases[] = {
      {Saved::active, nullptr, "", true},
      {Saved::none, nullptr, "Windows Computer", false},
      {Saved::revoked, "Study", "Study", false},
  };
  for (const auto& c : cases) {
    // Clearing data and records makes each case start from scratch; no lock is held, so each case
    // starts the agent once.
    fs::remove_all(dir_ / "data");
    for (const char* record : {"started", "installer", "opened", "browser-done"}) fs::remove(dir_ / record);
    ScopedEnv computer("COMPUTERNAME", c.computer_name);
    api_.set_me_answer(kToken, FakeDeviceApi::json_reply(
                                   c.saved == Saved::active ? 200 : 401,
                                   c.saved == Saved::active
                                       ? R"({"device_id":")" + std::string(kDevice) + R"(","active":true})"
                                       : R"({"error":"revoked"})"));
    if (c.saved != Saved::none) save_credentials();

    launch(false, here());
    const Started s = started();
    EXPECT_EQ(s.agent.size(), 1u);
    EXPECT_EQ(s.installer.size(), 1u);
    std::vector<std::string> expected_opened;
    if (!c.device_name.empty()) {
      ASSERT_FALSE(s.opened.empty());
      // The first page opened is the device authorization page under the server origin; rfind at
      // position 0 tests for that prefix.
      EXPECT_EQ(s.opened[0].rfind(api_.origin() + "auth/device?", 0), 0u) << s.opened[0];
      std::map<std::string, std::string> q;
      for (const auto& [name, value] : api_.authorization()) q[name] = value;
      EXPECT_EQ(q["device_name"], c.device_name);
      expected_opened.push_back(s.opened[0]);
    }
    // Only the case whose credentials stayed the same opens the origin itself, and it comes after
    // any sign-in page.
    if (c.web_app) expected_opened.push_back(api_.origin());
    EXPECT_EQ(s.opened, expected_opened) << static_cast<int>(c.saved);
    // Every case ends with a loadable credentials file, either the kept one or a newly written
    // one.
    EXPECT_NO_THROW(pairing::load(credentials()));
  }
}

TEST_F(LaunchTest, FailuresEndTheLaunch) {
  // A saved connection the server cannot vouch for just now: the sign-in fails, nothing starts.
  save_credentials();
  // A 503 from /me makes the sign-in throw before anything starts, and the saved credentials are
  // kept.
  api_.set_me_answer(kToken, FakeDeviceApi::json_reply(503, "{}"));
  EXPECT_THROW(
      {
        try {
          launch(false, here());
        } catch (const Error& e) {
          EXPECT_EQ(e.message(),
                    "QUARN is temporarily unavailable. Your saved computer connection has been kept.");
          // Rethrowing lets EXPECT_THROW confirm the error type after the message was checked.
          throw;
        }
      },
      Error);
  Started s = started();
  EXPECT_TRUE(s.agent.empty());
  EXPECT_TRUE(s.opened.empty());

  // The agent cannot be started: no installer, no web app.
  winlaunch::Setup missing = here();
  // Credentials remain from above and no lock is held, so the background launch reaches
  // start_connection, which throws.
  missing.program = dir_ / "nowhere/quarn-companion";
  try {
    launch(true, missing);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The chain holds the launcher's own message first and the spawn failure second.
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "Could not start the QUARN connection");
  }
  s = started();
  EXPECT_TRUE(s.installer.empty());
  EXPECT_TRUE(s.opened.empty());

  // Without an installer script the agent still starts, silently.
  fs::remove(dir_ / "install/tools-install.ps1");
  // The credentials are still there and nothing holds their lock, so this background launch starts
  // the agent.
  launch(true, here());
  s = started();
  EXPECT_EQ(s.agent.size(), 1u);
  EXPECT_TRUE(s.installer.empty());
}

TEST_F(LaunchTest, CredentialsFileOfTheServer) {
  // The origin folds the host to lower case and drops the port, so both servers share one file
  // name.
  EXPECT_EQ(winlaunch::credentials("https://App.Quarn.Example:8443/"),
            dir_ / "data/quarn-companion/app.quarn.example.json");
  EXPECT_TRUE(fs::is_directory(dir_ / "data/quarn-companion"));
  {
    // With XDG_DATA_HOME unset the path falls back under HOME; both nested ScopedEnv objects end
    // with this block.
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(winlaunch::credentials("https://app.quarn.example/"),
              dir_ / "home/.local/share/quarn-companion/app.quarn.example.json");
    ScopedEnv home("HOME", nullptr);
    try {
      winlaunch::credentials("https://app.quarn.example/");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "No data folder");
    }
  }
}

TEST(LaunchCommandTest, BackgroundWithoutCredentialsExitsQuietly) {
  test::Sandbox box;
  // The trailing extra argument is accepted because dispatch checks only the second one.
  const auto r = box.run({"launch", "--background", "ignored"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // credentials() creates the folder before the launch finds that no file exists.
  EXPECT_TRUE(fs::is_directory(box.home() / ".local/share/quarn-companion"));
  EXPECT_FALSE(fs::exists(box.home() / ".local/share/quarn-companion/app.quarn.example.json"));
}

}  // namespace
}  // namespace companion::winlaunch
