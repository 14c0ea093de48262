// End-to-end runs of the built vornd against real tmux, each test in a scratch HOME. Every tmux
// server a test starts has its socket under the test's scratch folder (the session folders and,
// through TMPDIR, the short sockets), and the fixture kills them all afterwards.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace fs = std::filesystem;
using common::test::wait_until;
using nlohmann::json;

namespace {

constexpr const char* kSession = "quarn-0123abcd-ai-left-1";

class VorndStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    use_home(temp_ / "home");
    fs::create_directories(tmp_);
    fs::create_directories(workspace_);
  }

  void TearDown() override {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(temp_.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_socket(ec) && !it->is_symlink(ec)) tmux(it->path(), {"kill-server"});
    }
  }

  void use_home(const fs::path& home) {
    home_ = home;
    fs::create_directories(home_);
  }

  /// The environment of every run: the scratch HOME, no XDG_CONFIG_HOME, and no sign of an
  /// enclosing tmux or vornd, unless a test puts one back.
  common::ProcessCommand command(std::vector<std::string> args) const {
    common::ProcessCommand cmd(VORND_BIN, std::move(args));
    cmd.set_env("HOME", home_.string()).set_env("TMPDIR", tmp_.string()).set_env("SHELL", "/bin/sh");
    for (const char* name :
         {"XDG_CONFIG_HOME", "TMUX", "TMUX_PANE", "VORND_SOCKET_PATH", "VORND_CONFIG_PATH"})
      cmd.remove_env(name);
    for (const auto& [name, value] : env_) cmd.env[name] = value;
    cmd.cwd = workspace_;
    return cmd;
  }

  common::ProcessResult vornd(std::vector<std::string> args) const {
    return common::run_process(command(std::move(args)), std::chrono::seconds(20));
  }

  /// A JSON answer of a command that must succeed.
  json answer(std::vector<std::string> args) const {
    common::ProcessResult result = vornd(args);
    EXPECT_EQ(result.code, 0) << result.out << result.err;
    return json::parse(result.out);
  }

  std::vector<std::string> in_session(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--session", kSession});
    return args;
  }

  /// Starts the server the way the companion does (detached, streams on nothing) and waits for
  /// the pane list to answer.
  void start_server() {
    common::ProcessCommand server = command(in_session({"server"}));
    common::spawn_detached(server);
    ASSERT_TRUE(wait_until([&] { return vornd(in_session({"pane", "list"})).code == 0; }));
  }

  /// Creates a workspace and waits for its shell's first prompt: text typed before the shell
  /// starts still runs, but what it prints then follows the prompt on the prompt's line.
  std::string create_workspace(const fs::path& cwd, const std::string& label) {
    json created = answer(in_session({"workspace", "create", "--cwd", cwd.string(), "--label", label}));
    std::string pane = created.at("result").at("root_pane").at("pane_id").get<std::string>();
    EXPECT_TRUE(wait_until([&] { return screen(pane).find_first_not_of(" \n") != std::string::npos; }));
    return pane;
  }

  json panes() const { return answer(in_session({"pane", "list"})).at("result").at("panes"); }

  fs::path session_folder() const { return home_ / ".config" / "vornd" / "sessions" / kSession; }

  /// The socket tmux listens on: vornd.sock, or the short socket it links to.
  fs::path tmux_socket() const {
    fs::path socket = session_folder() / "vornd.sock";
    return fs::is_symlink(socket) ? fs::read_symlink(socket) : socket;
  }

  static common::ProcessResult tmux(const fs::path& socket, std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket.string()});
    common::ProcessCommand cmd("tmux", std::move(args));
    cmd.remove_env("TMUX").remove_env("TMUX_PANE");
    return common::run_process(cmd, std::chrono::seconds(10));
  }

  std::string screen(const std::string& pane) const {
    return tmux(tmux_socket(), {"capture-pane", "-p", "-t", pane}).out;
  }

  bool screen_shows(const std::string& pane, const std::string& text) const {
    return wait_until([&] { return screen(pane).find(text) != std::string::npos; });
  }

  /// The pane shows `line` as a whole line: printed by a command, not a part of its typed text.
  bool screen_has_line(const std::string& pane, const std::string& line) const {
    return wait_until([&] { return ("\n" + screen(pane)).find("\n" + line + "\n") != std::string::npos; });
  }

  common::test::TempDir temp_;
  fs::path home_;
  fs::path tmp_ = temp_ / "tmp";
  fs::path workspace_ = temp_ / "workspace";
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(VorndStandin, PaneListAnswersOnlyOnceTheServerIsUp) {
  common::ProcessResult before = vornd(in_session({"pane", "list"}));
  EXPECT_NE(before.code, 0);
  EXPECT_TRUE(json::parse(before.out).at("error").at("message").is_string()) << before.out;

  start_server();
  // A fresh server has no workspace yet.
  EXPECT_EQ(panes(), json::array());
}

TEST_F(VorndStandin, WorkspaceCreateGivesABarePaneInThatFolder) {
  start_server();
  fs::path folder = workspace_ / "with space";
  fs::create_directories(folder);
  std::string pane = create_workspace(folder, "ai:left:1");

  ASSERT_EQ(panes().size(), 1u);
  json listed = panes()[0];
  EXPECT_EQ(listed.at("id"), pane);
  EXPECT_EQ(listed.at("pane_id"), pane);
  EXPECT_EQ(listed.at("focused"), true);
  EXPECT_TRUE(listed.at("agent").is_null());
  EXPECT_FALSE(listed.contains("agent_status")) << "a bare shell reports no status";

  common::ProcessResult shown =
      tmux(tmux_socket(), {"display-message", "-p", "-t", pane, "#{pane_current_path}|#{window_name}"});
  EXPECT_EQ(shown.out, folder.string() + "|ai:left:1\n");

  // A second workspace is a second pane; the first stays first in the list.
  std::string second = create_workspace(workspace_, "right:pty:1");
  json both = panes();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].at("pane_id"), pane);
  EXPECT_EQ(both[1].at("pane_id"), second);
}

TEST_F(VorndStandin, PaneRunRunsTheTextInThePane) {
  start_server();
  std::string pane = create_workspace(workspace_, "right:pty:1");
  // Each expected line is what the shell prints when it runs the text.
  const struct {
    std::string text;
    std::string printed;
  } cases[] = {
      {"echo $((6*7))", "42"},
      {"echo semi\\;", "semi;"},  // a trailing ';' or '\;' is tmux syntax
      {"-v 2>/dev/null; echo v$((2+3))", "v5"},
      {"echo '{last}' '#{pane_id}' | tr -d '{}'", "last #pane_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    common::ProcessResult run = vornd(in_session({"pane", "run", pane, c.text}));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(screen_has_line(pane, c.printed)) << screen(pane);
  }
}

TEST_F(VorndStandin, PaneRunOfAnAgentProgramNamesTheAgent) {
  start_server();
  std::string shell = create_workspace(workspace_, "right:pty:1");
  std::string agent = create_workspace(workspace_, "ai:left:4");
  ASSERT_EQ(vornd(in_session({"pane", "run", shell, "echo hello"})).code, 0);
  ASSERT_EQ(vornd(in_session({"pane", "run", agent, "/usr/local/bin/agy --resume"})).code, 0);
  // A notice typed into the agent later does not change what runs there.
  ASSERT_EQ(vornd(in_session({"pane", "run", agent, "[QUARN] New message"})).code, 0);

  json listed = panes();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].at("agent").is_null());
  EXPECT_EQ(listed[1].at("agent"), "antigravity-cli");
  EXPECT_FALSE(listed[1].contains("agent_status"));
}

TEST_F(VorndStandin, SendTextTypesExactlyTheText) {
  start_server();
  std::string pane = create_workspace(workspace_, "right:pty:1");
  // No Enter of its own: the line runs only once a carriage return is typed. DEL erases.
  ASSERT_EQ(vornd(in_session({"pane", "send-text", pane, "echo s$((1+1))XY"})).code, 0);
  ASSERT_TRUE(screen_shows(pane, "echo s$((1+1))XY"));
  EXPECT_EQ(screen(pane).find("s2"), std::string::npos);
  ASSERT_EQ(vornd(in_session({"pane", "send-text", pane,
                              "\x7f\x7f"
                              "end;"}))
                .code,
            0);
  ASSERT_EQ(vornd(in_session({"pane", "send-text", pane, " echo next\r"})).code, 0);
  EXPECT_TRUE(screen_has_line(pane, "s2end")) << screen(pane);
  EXPECT_TRUE(screen_has_line(pane, "next")) << screen(pane);
}

TEST_F(VorndStandin, SetStatusIsReportedForThatPaneOnly) {
  start_server();
  std::string first = create_workspace(workspace_, "ai:left:1");
  std::string second = create_workspace(workspace_, "ai:left:2");
  for (const char* status : {"working", "blocked", "done", "idle"}) {
    SCOPED_TRACE(status);
    common::ProcessResult set = vornd(in_session({"pane", "set-status", first, status}));
    EXPECT_EQ(set.code, 0) << set.out;
    json listed = panes();
    EXPECT_EQ(listed[0].value("agent_status", ""), status);
    EXPECT_FALSE(listed[1].contains("agent_status"));
  }
  EXPECT_NE(vornd(in_session({"pane", "set-status", second, "two\nlines"})).code, 0);
  EXPECT_FALSE(panes()[1].contains("agent_status"));
}

// What an agent's hook does: it names neither the session nor the pane, its shell knows both.
TEST_F(VorndStandin, AHookInAPaneReportsItsStatus) {
  start_server();
  create_workspace(workspace_, "right:pty:1");
  std::string agent = create_workspace(workspace_, "ai:left:1");
  std::string hook = std::string("'") + VORND_BIN + "' pane set-status \"$TMUX_PANE\" blocked";
  ASSERT_EQ(vornd(in_session({"pane", "run", agent, hook})).code, 0);
  EXPECT_TRUE(wait_until([&] { return panes()[1].value("agent_status", "") == "blocked"; })) << screen(agent);
  EXPECT_FALSE(panes()[0].contains("agent_status"));
}

TEST_F(VorndStandin, PaneCommandsRefuseWhatIsNoPaneOfTheSession) {
  start_server();
  create_workspace(workspace_, "right:pty:1");
  const std::vector<std::string> cases[] = {
      {"pane", "run", "%999", "echo"},
      {"pane", "send-text", "=vornd:", "echo"},  // a tmux target, not a pane id
      {"pane", "set-status", "{last}", "idle"},
      {"workspace", "create", "--cwd", (workspace_ / "missing").string(), "--label", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    common::ProcessResult result = vornd(in_session(args));
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(json::parse(result.out).at("error").at("message").is_string()) << result.out;
  }
}

TEST_F(VorndStandin, SessionListStopAndDelete) {
  start_server();
  EXPECT_EQ(vornd({"session", "list"}).out, std::string(kSession) + " running\n");

  EXPECT_EQ(vornd({"session", "stop", kSession}).code, 0);
  EXPECT_EQ(vornd({"session", "list"}).out, std::string(kSession) + " stopped\n");
  common::ProcessResult after = vornd(in_session({"pane", "list"}));
  EXPECT_NE(after.code, 0);
  EXPECT_TRUE(json::parse(after.out).contains("error")) << after.out;

  // A stopped session starts again in its old folder (as a resume does).
  start_server();
  EXPECT_EQ(panes(), json::array());

  EXPECT_EQ(vornd({"session", "delete", kSession}).code, 0);
  EXPECT_EQ(vornd({"session", "list"}).out, "");
  EXPECT_FALSE(fs::exists(session_folder()));
}

TEST_F(VorndStandin, DeleteStopsARunningSession) {
  start_server();
  create_workspace(workspace_, "right:pty:1");
  fs::path socket = tmux_socket();
  EXPECT_EQ(vornd({"session", "delete", kSession}).code, 0);
  EXPECT_NE(tmux(socket, {"list-sessions"}).code, 0);
  EXPECT_FALSE(fs::exists(session_folder()));
}

// The voice program names a session by its socket path, and a deep HOME gives a socket path
// longer than a Unix socket can bind.
TEST_F(VorndStandin, SocketPathNamesTheSessionWhateverItsLength) {
  for (size_t depth : {0, 6}) {
    fs::path home = temp_ / ("home" + std::to_string(depth));
    for (size_t i = 0; i < depth; ++i) home /= std::string(24, 'd');
    use_home(home);
    fs::path socket = session_folder() / "vornd.sock";
    SCOPED_TRACE(socket.string());
    start_server();
    std::string pane = create_workspace(workspace_, "ai:left:1");
    EXPECT_TRUE(fs::exists(socket));

    env_["VORND_SOCKET_PATH"] = socket.string();
    json listed = answer({"pane", "list"});
    EXPECT_EQ(listed.at("result").at("panes").at(0).at("pane_id"), pane);
    EXPECT_EQ(vornd({"pane", "send-text", pane, "echo sock$((1+1))\r"}).code, 0);
    EXPECT_TRUE(screen_has_line(pane, "sock2"));
    env_.erase("VORND_SOCKET_PATH");
  }
}

TEST_F(VorndStandin, WorksFromInsideATmuxPane) {
  env_["TMUX"] = "/nonexistent/tmux-socket,1,0";
  env_["TMUX_PANE"] = "%7";
  start_server();
  std::string pane = create_workspace(workspace_, "ai:left:1");
  EXPECT_EQ(vornd(in_session({"pane", "run", pane, "echo in$((1+1))"})).code, 0);
  EXPECT_TRUE(screen_has_line(pane, "in2"));
}

// The attached client, run in a pane of a second session: it nests, draws the first session and
// counts as its client.
TEST_F(VorndStandin, AttachedClientDrawsTheSession) {
  start_server();
  std::string pane = create_workspace(workspace_, "ai:left:1");
  fs::path inner_socket = tmux_socket();
  ASSERT_EQ(vornd(in_session({"pane", "run", pane, "echo inner$((1+1))"})).code, 0);

  const std::string outer = "outer";
  common::spawn_detached(command({"--session", outer, "server"}));
  ASSERT_TRUE(wait_until([&] { return vornd({"--session", outer, "pane", "list"}).code == 0; }));
  json created = answer({"--session", outer, "workspace", "create", "--cwd", workspace_.string()});
  std::string outer_pane = created.at("result").at("root_pane").at("pane_id");
  ASSERT_EQ(vornd({"--session", outer, "pane", "run", outer_pane,
                   std::string("exec '") + VORND_BIN + "' --session " + kSession})
                .code,
            0);

  EXPECT_TRUE(
      wait_until([&] { return tmux(inner_socket, {"list-clients"}).out.find('\n') != std::string::npos; }));
  fs::path outer_socket = home_ / ".config" / "vornd" / "sessions" / outer / "vornd.sock";
  EXPECT_TRUE(wait_until([&] {
    return tmux(outer_socket, {"capture-pane", "-p", "-t", outer_pane}).out.find("inner2") !=
           std::string::npos;
  }));
}

TEST_F(VorndStandin, MouseCaptureFollowsTheConfiguration) {
  const struct {
    const char* config;  // nullptr: no file
    const char* mouse;
  } cases[] = {
      {nullptr, "off"},
      {"onboarding = false\n[ui]\nmouse_capture = true\n", "on"},
      {"[ui]\nmouse_capture = false\nsidebar_start_collapsed = true\n", "off"},
      {"mouse_capture = true\n", "off"},       // not in [ui]
      {"[ui\nmouse_capture = true\n", "off"},  // not TOML
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "no file");
    use_home(temp_ / ("home-mouse" + std::to_string(n++)));
    fs::path config = temp_ / ("vornd" + std::to_string(n) + ".toml");
    if (c.config) common::test::write_text(config, c.config);
    env_["VORND_CONFIG_PATH"] = config.string();
    start_server();
    EXPECT_EQ(tmux(tmux_socket(), {"show-options", "-g", "-v", "mouse"}).out, std::string(c.mouse) + "\n");
  }
}

TEST_F(VorndStandin, IntegrationInstallChangesTheStatus) {
  EXPECT_EQ(vornd({"integration", "status"}).out,
            "claude: not installed\ncodex: not installed\nopencode: not installed\n"
            "antigravity-cli: not installed\n");
  EXPECT_EQ(vornd({"integration", "install", "codex"}).code, 0);
  EXPECT_EQ(vornd({"integration", "install", "antigravity-cli"}).code, 0);
  EXPECT_EQ(vornd({"integration", "install", "codex"}).code, 0);
  EXPECT_EQ(vornd({"integration", "status"}).out,
            "claude: not installed\ncodex: installed\nopencode: not installed\n"
            "antigravity-cli: installed\n");
  EXPECT_EQ(vornd({"integration", "install", "agy"}).code, 1);
}

TEST_F(VorndStandin, CommandLinesItDoesNotKnow) {
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 2},
      {{"--session"}, 2},
      {{"bogus"}, 2},
      {{"--session", kSession, "pane", "bogus"}, 2},
      {{"--session", kSession, "pane", "run", "%1"}, 2},
      {{"--session", kSession, "workspace", "create", "--label", "x"}, 2},
      {{"pane", "list"}, 2},  // no session named at all
      {{"session", "stop"}, 2},
      {{"--session", "../x", "pane", "list"}, 1},
      {{"session", "stop", "never-started"}, 1},
      {{"session", "delete", "never-started"}, 1},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    common::ProcessResult result = vornd(c.args);
    EXPECT_EQ(result.code, c.code);
    EXPECT_TRUE(json::parse(result.out).at("error").at("message").is_string()) << result.out;
  }
}

}  // namespace
