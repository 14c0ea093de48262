// The command line as a user meets it: the built program run in a scratch install and home.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/durable_file.h"
#include "common/testing/temp_dir.h"
#include "companion/core/pairing.h"
#include "companion/testing/link_flipper.h"
#include "companion/testing/sandbox.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

// A fixed device identifier, so the saved profile contents can be compared byte for byte.
constexpr const char* kDevice = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The exact stderr text for an error with no cause: the prefix, the message and one newline.
std::string error_line(const std::string& message) { return "Error: " + message + "\n"; }

// Each row gives the arguments, the exact stdout and stderr, and the exit code. The rows cover an
// empty command line that no dispatcher claims, options that repeat or lack a value, relative
// paths where absolute ones are required, and the launcher flag with the wrong number of
// arguments. The last row shows a missing credentials file reported as a system error that names
// the path.
TEST(CommandLineTest, GrammarAndMessages) {
  Sandbox box;
  const std::string help = pairing::help_text();
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  } cases[] = {
      {{}, "", error_line("Use --help, or open QUARN Companion from your application menu."), 1},
      {{"Connect"}, "", error_line("Unknown command. Use --help."), 1},
      {{"--help", "extra", "words"}, help, "", 0},
      {{"-h"}, help, "", 0},
      {{"--version"}, "QUARN companion 0.1.9-beta.1 (linux/x86_64)\n", "", 0},
      {{"-V", "x"}, "QUARN companion 0.1.9-beta.1 (linux/x86_64)\n", "", 0},
      {{"launch", "quarn://other"}, "", error_line("Use launch [quarn://connect | --background]"), 1},
      {{"connect"}, "", error_line("--credentials required"), 1},
      {{"connect", "--workspace"}, "", error_line("Each option requires a value"), 1},
      {{"connect", "--other", "x"},
       "",
       error_line("Use connect --credentials ABSOLUTE_PATH --workspace ABSOLUTE_DIRECTORY"),
       1},
      {{"connect", "--credentials", "/a", "--credentials", "/b"},
       "",
       error_line("Use connect --credentials ABSOLUTE_PATH --workspace ABSOLUTE_DIRECTORY"),
       1},
      {{"connect", "--credentials", "device.json"}, "", error_line("Absolute credentials path required"), 1},
      {{"connect", "--whatsapp-pipe-launcher", "x"},
       "",
       error_line("Use connect --credentials ABSOLUTE_PATH --workspace ABSOLUTE_DIRECTORY"),
       1},
      {{"login", "--no-browser"}, "", error_line("--server is required."), 1},
      {{"login", "--server", "https://a.example"}, "", error_line("--name is required."), 1},
      {{"login", "--server"}, "", error_line("Each option requires a value."), 1},
      {{"login", "--no-browser", "--no-browser", "x"},
       "",
       error_line("Unknown or repeated option. Use --help."),
       1},
      {{"pair", "--no-browser", "x"}, "", error_line("Unknown or repeated option. Use --help."), 1},
      {{"pair", "--name", "a", "--name", "b"}, "", error_line("Unknown or repeated option. Use --help."), 1},
      {{"device-status", "--name", "x"}, "", error_line("Unknown or repeated option. Use --help."), 1},
      {{"workspace-path", "--profile-id", "x", "y"},
       "",
       error_line("Use workspace-path --profile-id PROFILE_ID or --credentials PATH"),
       1},
      {{"workspace-path", "--credentials", "rel.json"},
       "",
       error_line("An absolute credential path is required"),
       1},
      {{"workspace-path", "--profile-id", std::string(32, 'A')},
       "",
       error_line("Invalid profile identifier"),
       1},
      {{"telegram"}, "", error_line("Use telegram --profile-id PROFILE_ID"), 1},
      {{"telegram", "--credentials", "/x"}, "", error_line("Use telegram --profile-id PROFILE_ID"), 1},
      {{"profile"}, "", error_line("Use profile --credentials ABSOLUTE_PATH"), 1},
      {{"profile", "--credentials", "rel.json"},
       "",
       error_line("An absolute credential path is required"),
       1},
      {{"agent-setup"}, "", error_line("Use agent-setup --credentials ABSOLUTE_PATH"), 1},
      {{"agent-setup", "--creds", "/x"}, "", error_line("Use agent-setup --credentials ABSOLUTE_PATH"), 1},
      {{"--whatsapp-pipe-launcher"}, "", error_line("Invalid CDP helper arguments"), 1},
      {{"--whatsapp-pipe-launcher", "a", "b", "c"}, "", error_line("Invalid CDP helper arguments"), 1},
      {{"profile", "--credentials", "/nonexistent/device.json"},
       "",
       error_line("No such file or directory: /nonexistent/device.json"),
       1},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets around each argument tell failing rows apart even for empty or spaced arguments:
    // {"connect","--workspace"} labels as [connect][--workspace].
    for (const auto& a : c.args) label += "[" + a + "]";
    // Each row runs a separate process in the same sandbox, so rows share the home and install
    // folders but no in-process state.
    auto r = box.run(c.args);
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.code, c.code) << label;
  }
}

// The total length and the first and last lines are pinned, so any change to the help text must
// change this test too.
TEST(CommandLineTest, HelpIsExactlyTheDocumentedText) {
  Sandbox box;
  auto r = box.run({"--help"});
  EXPECT_EQ(r.out.size(), 458u);
  EXPECT_EQ(r.out.substr(0, 29), "QUARN companion 0.1.9-beta.1\n");
  EXPECT_EQ(r.out.substr(r.out.size() - 70),
            "The desktop installer keeps the connection running in the background.\n");
}

// Covers environment roots failing (HOME unset, a relative XDG_DATA_HOME) and a cause printed
// under the message.
TEST(CommandLineTest, MissingHomeAndCausesInTheErrorPrint) {
  Sandbox box;
  box.env["HOME"] = std::nullopt;
  // Roots are found before the arguments are looked at.
  auto r = box.run({"workspace-path", "--bad"});
  EXPECT_EQ(r.err, error_line("A user home directory is required"));
  // With no home, login cannot pick a default credentials location and asks for an explicit path.
  r = box.run({"login", "--server", "https://a.example", "--name", "pc"});
  EXPECT_EQ(r.err, error_line("Use --credentials with an absolute path."));
  box.env["HOME"] = box.home().string();
  box.env["XDG_DATA_HOME"] = "relative/data";
  r = box.run({"device-status"});
  EXPECT_EQ(r.err, error_line("XDG_DATA_HOME must be absolute."));
  // A cause is printed under the message.
  box.env["XDG_DATA_HOME"] = std::nullopt;
  // Malformed JSON fails the credentials parse; only the start of stderr is compared because the
  // cause's wording comes from the parser.
  common::test::write_text(box.root() / "bad.json", "{nope");
  r = box.run({"profile", "--credentials", (box.root() / "bad.json").string()});
  // rfind from position 0 matches only at the start, so this is a starts-with check.
  EXPECT_EQ(r.err.rfind("Error: Invalid credentials file.\n\nCaused by:\n    ", 0), 0u) << r.err;
  EXPECT_EQ(r.code, 1);
}

// Takes one credentials file through profile creation and workspace lookup, checking what lands
// under the data folder.
TEST(CommandLineTest, ProfileThenWorkspacePath) {
  Sandbox box;
  // The server is given with upper case and an explicit default port, so the saved profile can be
  // seen normalised to lower case, no port and a trailing slash.
  auto creds = box.write_credentials("device.json", "https://App.Example:443", kDevice);
  auto r = box.run({"profile", "--credentials", creds.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The output is the id and one newline; stripping the newline leaves the 32-character folder
  // name.
  const std::string id = r.out.substr(0, r.out.size() - 1);
  ASSERT_EQ(id.size(), 32u);
  const fs::path folder = box.home() / ".local/share/quarn-companion/profiles" / id;
  EXPECT_EQ(common::read_file(folder / "profile.json"),
            std::string(R"({"version":1,"server":"https://app.example/","device_id":")") + kDevice + "\"}");
  EXPECT_TRUE(fs::exists(folder / "owner_account"));

  // The same profile again is fine, and prints the same id.
  EXPECT_EQ(box.run({"profile", "--credentials", creds.string()}).out, r.out);

  // No saved folder, no "QUARN Workspace" under HOME: the profile's own folder, which is saved.
  r = box.run({"workspace-path", "--profile-id", id});
  EXPECT_EQ(r.out, (folder / "workspace").string() + "\n");
  // The chosen path is saved in workspace_path with no trailing newline.
  EXPECT_EQ(common::read_file(folder / "workspace_path"), (folder / "workspace").string());
  EXPECT_FALSE(fs::exists(folder / "workspace"));  // neither created nor resolved

  // QUARN_WORKSPACE wins without being saved; a relative one is ignored.
  box.env["QUARN_WORKSPACE"] = "  /elsewhere/ws  ";
  // Leading and trailing spaces are trimmed before the value is used.
  EXPECT_EQ(box.run({"workspace-path", "--credentials", creds.string()}).out, "/elsewhere/ws\n");
  box.env["QUARN_WORKSPACE"] = "relative/ws";
  // A relative value is ignored, so the saved profile folder is used again.
  EXPECT_EQ(box.run({"workspace-path", "--profile-id", id}).out, (folder / "workspace").string() + "\n");
}

// Eight processes create the same profile at once; every one must succeed and print the same id.
TEST(CommandLineTest, ProfilesPublishedByRacingProcessesAgree) {
  Sandbox box;
  auto creds = box.write_credentials("device.json", "https://app.example/", kDevice);
  std::vector<std::thread> racers;
  // Each thread writes only its own slot, and all threads are joined before reading, so no lock is
  // needed.
  std::vector<common::ProcessResult> results(8);
  for (size_t i = 0; i < results.size(); ++i)
    racers.emplace_back([&, i] { results[i] = box.run({"profile", "--credentials", creds.string()}); });
  for (auto& t : racers) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, results[0].out);
  }
  const fs::path folder = box.home() / ".local/share/quarn-companion/profiles" /
                          results[0].out.substr(0, results[0].out.size() - 1);
  // Exactly these two names, so no temporary file from the race is left behind.
  EXPECT_EQ(test::names_in(folder), (std::vector<std::string>{"owner_account", "profile.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The profile folder ends up owner-only (0700) whichever process won.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CommandLineTest, TelegramRunsTheBundledServiceAndTakesItsExitCode) {
  Sandbox box;
  auto creds = box.write_credentials("device.json", "https://app.example/", kDevice);
  const std::string id = box.run({"profile", "--credentials", creds.string()}).out.substr(0, 32);
  box.add_program("quarn-telegram", "echo \"$1|$TG_DIR|$TG_BIND|$HOME|$PATH\"; exit 42\n");
  box.env["HOME"] = std::nullopt;
  // With HOME unset, USERPROFILE supplies the home the service sees as HOME.
  box.env["USERPROFILE"] = box.home().string();
  auto r = box.run({"telegram", "--profile-id", id});
  EXPECT_EQ(r.code, 42) << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path folder = box.home() / ".local/share/quarn-companion/profiles" / id;
  // The port is read from the file the command wrote, so the bind address is compared with the
  // port actually chosen.
  const std::string port = common::read_file(folder / "telegram/port");
  const std::string tools = (box.home() / ".local/share/quarn-companion/tools").string();
  // The PATH the service sees ends with the tools folder and its node subfolder.
  EXPECT_EQ(r.out, "serve|" + (folder / "telegram").string() + "|127.0.0.1:" + port + "|" +
                       box.home().string() + "|/usr/local/bin:/usr/bin:/bin:" + tools + ":" + tools +
                       "/node\n");

  // A child killed by SIGTERM is reported as exit code 128 + 15, the shell convention for signal
  // deaths.
  box.add_program("quarn-telegram", "kill -TERM $$\n");
  EXPECT_EQ(box.run({"telegram", "--profile-id", id}).code, 128 + 15);
  fs::remove(box.bin() / "quarn-telegram");
  r = box.run({"telegram", "--profile-id", id});
  // Only the first stderr line is compared, since a cause may follow it.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            error_line("Bundled quarn-telegram is missing; reinstall QUARN Companion"));
}

TEST(CommandLineTest, HomeStaysAsSetEvenWhenEmpty) {
  Sandbox box;
  // An empty HOME still counts as set, so USERPROFILE is not consulted and the empty value fails
  // the absolute-path check.
  box.env["HOME"] = "";
  box.env["USERPROFILE"] = "/somewhere";
  // HOME set (empty) is not replaced, so roots refuse it.
  EXPECT_EQ(box.run({"workspace-path", "--profile-id", std::string(32, 'a')}).err,
            error_line("HOME must be absolute"));
}

}  // namespace
}  // namespace companion

namespace companion {
namespace {

// Without the multiplexer binary in the sandbox bin folder, the check fails and names its start
// step. With the binary copied in, it types text and reads it back.
TEST(TerminalCheckTest, PassesWithTheMultiplexerAndNamesTheStepWithout) {
  test::Sandbox box;
  fs::create_directories(box.root() / "tmp");
  // TMPDIR points inside the sandbox, so the check's temporary files stay in the scratch tree.
  box.env["TMPDIR"] = (box.root() / "tmp").string();
  auto r = box.run({"terminal-check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Error: start\n\nCaused by:\n    0: Vornd could not start\n", 0), 0u) << r.err;

  fs::copy_file(fs::path(QUARN_BIN_DIR) / "vornd", box.bin() / "vornd");
  // Arguments after the root are ignored; the root gets a .quarn folder, checked below.
  r = box.run({"terminal-check", (box.root() / "check-root").string(), "ignored"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Vornd: " + (box.bin() / "vornd").string() +
                       "\nstarted: running=true backend=vornd\nPASS: typed text came back through Vornd\n");
  EXPECT_TRUE(fs::is_directory(box.root() / "check-root/.quarn"));
}

}  // namespace
}  // namespace companion
