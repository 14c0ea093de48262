/*
 * Tests for roots discovery, private folder creation, bundled component lookup, profile identity
 * and storage, workspace and owner selection, the telegram port and endpoint, and terminal
 * override parsing. Env redirects HOME into a temporary folder and unsets every variable the code
 * consults, so each test starts from a known environment. Most tests run Roots::discover first and
 * then work under its data root, checking both returned values and files left on disk.
 */
#include "companion/core/profile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"

namespace companion::profile {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::write_text;

constexpr const char* kDevice = "67e55044-10b1-426f-9247-bb680e5fe0c8";

using common::test::message_of;

/// HOME and the XDG variables pointed into one scratch folder.
struct Env {
  // Declared first because the members below are initialised from it, and members are built in
  // declaration order.
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").c_str()};
  // Each consulted variable is unset so the host environment cannot change a result.
  ScopedEnv data{"XDG_DATA_HOME", nullptr};
  ScopedEnv state{"XDG_STATE_HOME", nullptr};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", nullptr};
  ScopedEnv local{"LOCALAPPDATA", nullptr};
  ScopedEnv workspace{"QUARN_WORKSPACE", nullptr};
  ScopedEnv account{"QUARN_ACCOUNT_ID", nullptr};
  ScopedEnv tg_url{"QUARN_TELEGRAM_URL", nullptr};
  ScopedEnv tg_dev{"QUARN_TELEGRAM_DEV_PROFILE", nullptr};
  Env() { fs::create_directories(dir / "home"); }
  fs::path home_dir() const { return dir / "home"; }
};

TEST(RootsTest, DiscoverFromTheEnvironment) {
  Env env;
  Roots roots = Roots::discover();
  EXPECT_EQ(roots.data, env.home_dir() / ".local/share/quarn-companion");
  EXPECT_EQ(roots.state, env.home_dir() / ".local/state/quarn-companion");
  // No runtime folder named anywhere: the state folder's own, created on the spot.
  EXPECT_EQ(roots.run, roots.state / "run");
  // The fallback run folder is the only folder discover creates.
  EXPECT_TRUE(fs::is_directory(roots.run));

  fs::create_directories(env.dir / "rt");
  ScopedEnv rt("XDG_RUNTIME_DIR", (env.dir / "rt").c_str());
  ScopedEnv xdg("XDG_DATA_HOME", (env.dir / "xdg").c_str());
  roots = Roots::discover();
  // An explicit runtime folder is used without any subfolder.
  EXPECT_EQ(roots.run, env.dir / "rt");
  EXPECT_EQ(roots.data, env.dir / "xdg/quarn-companion");
}

TEST(RootsTest, DiscoverRefusals) {
  Env env;
  fs::create_directories(env.dir / "real");
  fs::create_directory_symlink(env.dir / "real", env.dir / "link");
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  } cases[] = {
      {"HOME", nullptr, "A user home directory is required"},
      {"HOME", "", "HOME must be absolute"},
      {"HOME", "home", "HOME must be absolute"},
      {"XDG_DATA_HOME", "relative", "Profile roots must be absolute"},
      {"XDG_STATE_HOME", "relative", "Profile roots must be absolute"},
      {"XDG_RUNTIME_DIR", "/nonexistent/run", "Private profile path is unavailable"},
      {"XDG_RUNTIME_DIR", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    if (c.message == nullptr) continue;
    ScopedEnv set(c.name, c.value);
    // The lambda is streamed with the variable's value on failure so the failing case can be
    // identified.
    EXPECT_EQ(message_of([] { Roots::discover(); }), c.message)
        << c.name << "=" << (c.value ? c.value : "(unset)");
  }
  ScopedEnv linked("XDG_RUNTIME_DIR", (env.dir / "link").c_str());
  // A link to a real folder is still refused as the runtime folder.
  EXPECT_EQ(message_of([] { Roots::discover(); }), "Profile path must not be a symlink or special file");
  // A relative state root never creates folders where the program happens to run.
  ScopedEnv none("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv rel("XDG_STATE_HOME", "quarn-test-relative-state");
  EXPECT_THROW(Roots::discover(), Error);
  // The relative state root throws without creating anything in the working folder.
  EXPECT_FALSE(fs::exists("quarn-test-relative-state"));
}

TEST(RootsTest, PlatformRuntimeFolderUsedOnlyWhenReal) {
  Env env;
  ScopedEnv local("LOCALAPPDATA", (env.dir / "local").c_str());
  // Missing: not created, the state folder's run folder is used instead.
  EXPECT_EQ(Roots::discover().run, env.home_dir() / ".local/state/quarn-companion/run");
  EXPECT_FALSE(fs::exists(env.dir / "local"));
  // A link to a folder is not an error, just not used.
  fs::create_directories(env.dir / "elsewhere");
  fs::create_directories(env.dir / "local/QUARN");
  fs::create_directory_symlink(env.dir / "elsewhere", env.dir / "local/QUARN/run");
  EXPECT_EQ(Roots::discover().run, env.home_dir() / ".local/state/quarn-companion/run");
  fs::remove(env.dir / "local/QUARN/run");
  fs::create_directories(env.dir / "local/QUARN/run");
  // Once a real folder replaces the link, the platform folder is used.
  EXPECT_EQ(Roots::discover().run, env.dir / "local/QUARN/run");
}

TEST(PrivateDirectoryTest, CreatesPrivateFoldersAndRefusesLinks) {
  TempDir dir;
  private_directory(dir / "a/b/c");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
  // Only the final folder is checked for 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  private_directory(dir / "a/b/c");  // existing is fine

  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_EQ(message_of([&] { private_directory(dir / "link"); }),
            "Profile path must not be a symlink or special file");
  write_text(dir / "file", "x");
  // A regular file at the path gives the EEXIST system error text.
  EXPECT_EQ(message_of([&] { private_directory(dir / "file"); }), "File exists: " + (dir / "file").string());
}

TEST(BundledBinaryTest, KnownNamesBesideTheExecutableOnly) {
  EXPECT_EQ(message_of([] { bundled_binary("vornd.exe"); }), "Unknown Companion component");
  EXPECT_EQ(message_of([] { bundled_binary("Quarn-memory"); }), "Unknown Companion component");
  // The name is valid, but the test binary's folder holds no such component.
  EXPECT_EQ(message_of([] { bundled_binary("quarn-memory"); }),
            "Bundled quarn-memory is missing; reinstall QUARN Companion");
}

TEST(ProfileTest, IdentityIsCanonical) {
  // The default port, case and trailing slash of the origin, and the braces and case of the UUID,
  // are all canonicalised away.
  Profile a = Profile::make("https://APP.Example:443", "{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  Profile b = Profile::make("https://app.example/", "67e5504410b1426f9247bb680e5fe0c8");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.server, "https://app.example/");
  EXPECT_EQ(a.device_id, kDevice);
  EXPECT_EQ(a.id(), b.id());
  ASSERT_EQ(a.id().size(), 32u);
  // sha256("https://app.example/\0" + device id), first 16 bytes, computed independently.
  EXPECT_EQ(Profile::make("https://app.example", kDevice).id(), "35e8a8822e4f408b4991fd20b37b5bc1");
  // A non-default port is part of the origin, so the id changes.
  EXPECT_NE(Profile::make("https://app.example:8443", kDevice).id(), a.id());
  EXPECT_THROW(Profile::make("https://app.example", "not-a-uuid"), Error);
}

TEST(ProfileTest, ReadRefusesWhatIsNotAProfile) {
  TempDir dir;
  const std::string good =
      std::string(R"({"version":1,"server":"https://app.example/","device_id":")") + kDevice + "\"";
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  } cases[] = {
      {good + "}", ""},
      {good + R"(,"owner_account":null})", ""},
      {good + R"(,"owner_account":"acc"})", ""},
      {good + "}\n  ", ""},
      {R"({"version":1,"server":"https://app.example/","device_id":"67e5504410b1426f9247bb680e5fe0c8"})",
       "Noncanonical profile identity"},
      {R"({"version":1,"server":"https://app.example","device_id":")" + std::string(kDevice) + "\"}",
       "Noncanonical profile identity"},
      {R"({"version":2,"server":"https://app.example/","device_id":")" + std::string(kDevice) + "\"}",
       "Unsupported profile version"},
      {good + R"(,"extra":1})",
       "unknown field \"extra\" in profile, expected version, server, device_id or owner_account"},
      {good + R"(,"server":"https://app.example/"})", "duplicate key \"server\" in JSON object"},
      {R"({"version":1,"server":"https://app.example/"})", "missing field \"device_id\" in profile"},
      {R"({"version":256,"server":"https://app.example/","device_id":")" + std::string(kDevice) + "\"}",
       "invalid profile version: expected an integer from 0 to 255"},
      {R"({"version":1,"server":"http://app.example/","device_id":")" + std::string(kDevice) + "\"}",
       "HTTPS is required except on loopback."},
  };
  for (const auto& c : cases) {
    write_text(dir / "profile.json", c.text);
    std::string got = message_of([&] { Profile::read(dir / "profile.json"); });
    EXPECT_EQ(got, c.message.empty() ? "(no error)" : c.message) << c.text;
  }
  // Trailing garbage is the reader's own refusal.
  write_text(dir / "profile.json", good + "} x");
  EXPECT_THROW(Profile::read(dir / "profile.json"), Error);

  // Size: 4096 bytes are read, 4097 are not.
  std::string padded = good + "}";
  // The padding brings the file to exactly 4096 bytes, which is within the limit.
  write_text(dir / "profile.json", padded + std::string(4096 - padded.size(), ' '));
  EXPECT_NO_THROW(Profile::read(dir / "profile.json"));
  write_text(dir / "profile.json", padded + std::string(4097 - padded.size(), ' '));
  EXPECT_EQ(message_of([&] { Profile::read(dir / "profile.json"); }), "Profile exceeds size limit");

  fs::create_symlink(dir / "profile.json", dir / "link.json");
  EXPECT_EQ(message_of([&] { Profile::read(dir / "link.json"); }),
            "Profile path must not be a symlink or special file");
  EXPECT_EQ(message_of([&] { Profile::read(dir / "missing.json"); }), "Private profile path is unavailable");
}

TEST(ProfileTest, PersistIsCreateOnlyAndLoadChecksTheFolder) {
  Env env;
  Roots roots = Roots::discover();
  Profile p = Profile::make("https://app.example", kDevice);
  persist(p, roots);
  persist(p, roots);
  const fs::path folder = p.folder(roots.data);
  // After two calls the folder holds only profile.json, so the staged temporary name was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_EQ(Profile::load(p.id(), roots), p);

  // A stored owner makes the record differ: the existing file wins and stays unchanged.
  Profile owned = p;
  owned.owner_account = "acc";
  // Written directly, bypassing persist, to plant a differing record.
  write_text(folder / "profile.json", owned.json());
  EXPECT_EQ(message_of([&] { persist(p, roots); }), "Profile identity conflict; existing data preserved");
  EXPECT_EQ(common::read_file(folder / "profile.json"), owned.json());

  // A folder holding another device's profile.
  Profile other = Profile::make("https://app.example", "00000000-0000-4000-8000-000000000000");
  write_text(folder / "profile.json", other.json());
  EXPECT_EQ(message_of([&] { Profile::load(p.id(), roots); }),
            "Profile identity does not match its directory");
  // Uppercase hex is refused before any folder is checked.
  EXPECT_EQ(message_of([&] { Profile::load(std::string(32, 'A'), roots); }), "Invalid profile identifier");
  // A well-formed id with no folder fails at the real-directory check.
  EXPECT_EQ(message_of([&] { Profile::load(std::string(32, 'b'), roots); }),
            "Private profile path is unavailable");
}

TEST(ProfileTest, OwnerAccountSources) {
  Env env;
  Roots roots = Roots::discover();
  Profile p = Profile::make("https://app.example", kDevice);
  EXPECT_EQ(owner_account(p, roots), std::nullopt);
  {
    ScopedEnv id("QUARN_ACCOUNT_ID", "  from-env ");
    EXPECT_EQ(owner_account(p, roots), "from-env");
    // The environment value counts as an owner, so nothing is written.
    EXPECT_FALSE(set_owner_account_if_empty(p, roots, "x"));
  }
  EXPECT_TRUE(set_owner_account_if_empty(p, roots, "first"));
  EXPECT_FALSE(set_owner_account_if_empty(p, roots, "second"));
  EXPECT_EQ(owner_account(p, roots), "first");
  Profile stored = p;
  stored.owner_account = "";
  EXPECT_EQ(owner_account(stored, roots), "");  // the record's value, even empty
  // The profile carries no owner, so load reads it from the owner_account file written above.
  persist(p, roots);
  EXPECT_EQ(Profile::load(p.id(), roots).owner_account, "first");
}

TEST(ProfileTest, WorkspaceChoice) {
  Env env;
  Roots roots = Roots::discover();
  Profile p = Profile::make("https://app.example", kDevice);
  const fs::path folder = p.folder(roots.data);
  const fs::path home_ws = env.home_dir() / "QUARN Workspace";

  // The requested folder equal to the default (trailing separator) does not beat the home default.
  fs::create_directories(home_ws);
  // The requested default with a trailing "/" is skipped, and the existing home folder is chosen
  // and saved.
  EXPECT_EQ(resolve_workspace(p, roots.data, (folder / "workspace").string() + "/"), home_ws);
  EXPECT_EQ(workspace_path(p, roots.data), home_ws);
  // Once saved, it stays, whatever is requested.
  EXPECT_EQ(resolve_workspace(p, roots.data, fs::path("/other")), home_ws);

  fs::remove(folder / "workspace_path");
  // With nothing saved, a request that differs from the default is saved as given.
  EXPECT_EQ(resolve_workspace(p, roots.data, fs::path("/other/ws")), "/other/ws");
  fs::remove(folder / "workspace_path");
  // A relative request reaches set_workspace_path, which throws.
  EXPECT_EQ(message_of([&] { resolve_workspace(p, roots.data, fs::path("rel/ws")); }),
            "Workspace path must be absolute");
  EXPECT_EQ(message_of([&] { set_workspace_path(p, roots.data, "/bad/\xff"); }),
            "Workspace path must be valid UTF-8 text");

  // The home default only when the data root lies inside HOME (or XDG_DATA_HOME).
  const fs::path outside = env.dir / "elsewhere/quarn-companion";
  // Data outside HOME with XDG_DATA_HOME unset gives the profile default.
  EXPECT_EQ(resolve_workspace(p, outside, std::nullopt), p.folder(outside) / "workspace");
  {
    ScopedEnv data("XDG_DATA_HOME", (env.dir / "elsewhere").c_str());
    // The choice saved by the previous call is removed so the selection runs again.
    fs::remove(p.folder(outside) / "workspace_path");
    EXPECT_EQ(resolve_workspace(p, outside, std::nullopt), home_ws);
  }

  // A saved value that is relative, empty or a link counts as nothing saved.
  for (std::string saved : {"relative/ws", "   "}) {
    write_text(folder / "workspace_path", saved);
    EXPECT_EQ(workspace_path(p, roots.data), std::nullopt) << saved;
  }
  write_text(env.dir / "target", "/somewhere");
  fs::remove(folder / "workspace_path");
  // A link is refused even though its target holds an absolute path.
  fs::create_symlink(env.dir / "target", folder / "workspace_path");
  EXPECT_EQ(workspace_path(p, roots.data), std::nullopt);
}

TEST(ProfileTest, TelegramPortAndEndpoint) {
  Env env;
  Roots roots = Roots::discover();
  Profile p = Profile::make("https://app.example", kDevice);
  const fs::path port_file = telegram_dir(p, roots) / "port";
  // Covers a port at or below 1023, a non-number, an overflow, a sign and empty text; each is
  // replaced with a fresh port and saved.
  for (std::string bad : {"80", "word", "70000", "-1", ""}) {
    fs::create_directories(port_file.parent_path());
    write_text(port_file, bad);
    uint16_t port = telegram_port(p, roots);
    EXPECT_GT(port, 1023) << bad;
    EXPECT_EQ(common::read_file(port_file), std::to_string(port)) << bad;
  }
  // Surrounding whitespace and one leading '+' are accepted.
  write_text(port_file, " +5000\n");
  EXPECT_EQ(telegram_port(p, roots), 5000);

  ::testing::internal::CaptureStderr();
  {
    ScopedEnv url("QUARN_TELEGRAM_URL", " http://127.0.0.1:9/ ");
    // With no dev profile set, the override is ignored and one warning is printed.
    EXPECT_EQ(telegram_endpoint(p, roots), "http://127.0.0.1:5000");
    ScopedEnv dev("QUARN_TELEGRAM_DEV_PROFILE", "other");
    EXPECT_EQ(telegram_endpoint(p, roots), "http://127.0.0.1:5000");
    // The nested value, with a leading space, matches after trimming, so the trimmed URL is
    // returned without a warning.
    ScopedEnv mine("QUARN_TELEGRAM_DEV_PROFILE", (" " + p.id()).c_str());
    EXPECT_EQ(telegram_endpoint(p, roots), "http://127.0.0.1:9/");
  }
  // Only the first two calls warn.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Ignoring QUARN_TELEGRAM_URL: QUARN_TELEGRAM_DEV_PROFILE must be set to allow dev override\n"
            "Ignoring QUARN_TELEGRAM_URL: profile " +
                p.id() + " does not match QUARN_TELEGRAM_DEV_PROFILE (other)\n");
}

TEST(ProfileTest, TerminalOverridesReading) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"[agents.claude]\ncommand = \"claude --model opus\"\n", {{"ai:left:1", "claude --model opus"}}},
      {"[agents.agy]\r\ncommand=\"a\"\n[agents.antigravity]\ncommand =  \"b\"\n", {{"ai:left:2", "b"}}},
      {"  [agents.codex]  \n  command = \"x\\ty\"  \n[agents.opencode]\ncommand = \"oc\"",
       {{"ai:left:3", "x\\ty"}, {"ai:left:4", "oc"}}},
      {"command = \"before any header\"\n[agents.claude\ncommand = \"no bracket\"\n", {}},
      {"[agents.claude]\ncommand = \"\"\ncommand = unquoted\ncommandx = \"y\"\n# command = \"c\"\n", {}},
      {"[agents.claude]\ncommand = \"one\"\n[other]\ncommand = \"two\"\n", {{"ai:left:1", "one"}}},
      {"[agents.claude]\ncommand = \"one\"\ncommand = \"two\"\n", {{"ai:left:1", "two"}}},
      {"[Agents.Claude]\ncommand = \"x\"\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_terminal_overrides(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace companion::profile
