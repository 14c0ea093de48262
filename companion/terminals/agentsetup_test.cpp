/*
 * Tests the agent setup in two ways: the pure pieces (memory_scope, parse_status, on_path, the
 * four configuration edits and write_atomic) are checked against tables of inputs, and whole runs
 * take place in a scratch Computer whose HOME and PATH point into a temporary folder. The fake
 * multiplexer and the fake claude are shell scripts that log their arguments to files and keep
 * their state in marker files, so mark() can pre-set "already integrated", "refuse" or
 * "registered". The last test runs the real command inside a Sandbox, through credentials and
 * discovered roots.
 */
#include "companion/terminals/agentsetup.h"

#include <sys/stat.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/durable_file.h"
#include "common/json.h"
#include "common/testing/temp_dir.h"
#include "companion/testing/sandbox.h"

namespace companion::agentsetup {
namespace {

namespace fs = std::filesystem;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::write_text;
using Rows = std::vector<std::pair<std::string, bool>>;

// A fixed device id, so the scope hashed from it can be compared with one literal in two tests.
constexpr const char* kDevice = "67e55044-10b1-426f-9247-bb680e5fe0c8";

void write_script(const fs::path& path, const std::string& body) {
  // The shebang lets the process runner start the file directly as a program.
  write_text(path, "#!/bin/sh\n" + body);
  // owner_all makes the script executable for the current user only, which is all the runs need.
  fs::permissions(path, fs::perms::owner_all);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masks to the same 07777 bits that write_atomic copies, so the type bits do not take part in
  // comparisons.
  return st.st_mode & 07777;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` does
  // not loop forever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The fakes below use only shell built-ins: PATH holds nothing but the fake agents.

/// The multiplexer: reports every agent as not installed until `integrated-NAME` exists in `dir`,
/// and installs by creating that file unless `refuse-NAME` exists. Logs its arguments.
std::string fake_vornd(const fs::path& dir) {
  // The status branch prints both "name: installed" and "name:not installed", covering the space
  // and no-space forms, and exits 3 to show that the exit code of status is ignored. @DIR@ is
  // substituted unquoted into the script, so the scratch folder path must hold no spaces or shell
  // specials.
  return replace_all(R"(printf '[%s]' "$@" >> @DIR@/vornd.log; echo >> @DIR@/vornd.log
if [ "$1 $2" = "integration status" ]; then
  for a in claude codex opencode antigravity-cli; do
    if [ -e @DIR@/integrated-$a ]; then echo "$a: installed"; else echo "$a:not installed"; fi
  done
  exit 3
fi
if [ "$1 $2" = "integration install" ]; then
  [ -e @DIR@/refuse-$3 ] && exit 1
  : > @DIR@/integrated-$3
fi
)",
                     "@DIR@", dir.string());
}

/// Claude: `mcp get` succeeds once `mcp add` has registered the server (unless `refuse-claude-add`
/// exists in `dir`). Logs its arguments.
std::string fake_claude(const fs::path& dir) {
  // `mcp get` exits 0 only once the claude-registered marker exists; `mcp add` creates that marker
  // unless refuse-claude-add exists, in which case it exits 1.
  return replace_all(R"(printf '[%s]' "$@" >> @DIR@/claude.log; echo >> @DIR@/claude.log
if [ "$1 $2" = "mcp get" ]; then [ -e @DIR@/claude-registered ] && exit 0; exit 1; fi
if [ "$1 $2" = "mcp add" ]; then [ -e @DIR@/refuse-claude-add ] && exit 1; : > @DIR@/claude-registered; fi
)",
                     "@DIR@", dir.string());
}

/// A scratch computer for in-process runs: HOME, a PATH holding only the fake agents, the fake
/// multiplexer, a memory-server program and an install folder with the speak-reply script.
class Computer {
 public:
  // Members initialise in declaration order: dir_, then the paths built from it, then the
  // ScopedEnv members that read those paths. On destruction HOME and PATH are restored before the
  // temporary folder is removed.
  explicit Computer(const std::string& home_name = "home")
      : home_(dir_ / home_name),
        agents_(dir_ / "agents"),
        home_env_("HOME", home_.c_str()),
        path_env_("PATH", agents_.c_str()) {
    fs::create_directories(home_);
    fs::create_directories(agents_);
    // The fake multiplexer keeps its markers and log in the scratch folder itself, outside HOME.
    write_script(vornd(), fake_vornd(dir_.path()));
    // The memory program only has to exist, since run checks it with stat and never starts it.
    write_script(memory(), "exit 0\n");
    // An empty script is enough: run only checks that speak-reply.mjs is a regular file.
    write_text(install() / "speak-reply.mjs", "");
  }

  const fs::path& dir() const { return dir_.path(); }
  const fs::path& home() const { return home_; }
  fs::path vornd() const { return dir_ / "vornd"; }
  fs::path memory() const { return dir_ / "libexec/quarn-memory"; }
  // The space in the install folder's name makes the speak hook command need shell quoting.
  fs::path install() const { return dir_ / "lib exec"; }

  /// Puts the agent's program on PATH under `file` and creates its configuration folder.
  void add_agent(const std::string& program, const std::string& folder, const std::string& file = "") const {
    // `file` places the program under another name such as agy.cmd; only claude gets the logging
    // fake, the other agents simply exit 0.
    write_script(agents_ / (file.empty() ? program : file),
                 program == "claude" ? fake_claude(dir()) : "exit 0\n");
    fs::create_directories(home_ / folder);
  }
  void add_all_agents() const {
    add_agent("claude", ".claude");
    add_agent("codex", ".codex");
    add_agent("opencode", ".config/opencode");
    add_agent("agy", ".gemini");
  }
  // Marker files are read by the fake scripts and decide their answers.
  void mark(const std::string& name) const { write_text(dir_ / name, ""); }
  std::string log(const std::string& name) const {
    // An absent log means the fake was never started, which then compares equal to an empty
    // string.
    return fs::exists(dir_ / name) ? common::read_file(dir_ / name) : std::string();
  }
  // Reads relative to HOME, where the agents' configuration files live.
  std::string file(const std::string& relative) const { return common::read_file(home_ / relative); }
  /// `text` with "@DIR@" standing for the scratch folder.
  std::string expand(const std::string& text) const { return replace_all(text, "@DIR@", dir().string()); }

  std::vector<std::string> run() const {
    // Fixed memory root and scope, so expected outputs vary only with the scratch folder.
    return agentsetup::run(vornd(), memory(), "/data/memory", "scope-1", install());
  }

 private:
  TempDir dir_;
  fs::path home_;
  fs::path agents_;
  ScopedEnv home_env_;
  ScopedEnv path_env_;
};

// Constant paths for the pure edit tests, which need no files; these values appear literally in
// their expected outputs.
const MemoryServer kServer{"/opt/quarn/quarn-memory", "/home/me/.local/share/quarn-companion/memory",
                           "scope-1"};

TEST(AgentSetupTest, MemoryScope) {
  // Expected values from Python's hashlib over the same bytes.
  EXPECT_EQ(memory_scope("https://app.example/", kDevice),
            "d94c482c3dcfc6f5f8c2b78aa8a0f31799f8eb2838ccf6962e7d43480d61ee7b");
  // Empty inputs still hash the server key and two NUL separators.
  EXPECT_EQ(memory_scope("", ""), "f28947476de5c3b91d8a5d7a9d84fcad647e97c3ef89fec41e9d90320f5a1850");
}

TEST(AgentSetupTest, ParseStatus) {
  struct Case {
    std::string output;
    Rows expected;
  } cases[] = {
      {"claude: installed\ncodex: not installed\r\nopencode:not installed\n",
       {{"claude", true}, {"codex", false}, {"opencode", false}}},
      {"no colon here\n\n", {}},
      {"my agent: not installed\n", {}},
      {": not installed\n", {}},
      {"\t codex \t:\t not installed", {{"codex", false}}},
      {"codex: Not installed\ncodex: broken\n", {{"codex", true}, {"codex", true}}},
      {"codex: installed, not installed hooks\n", {{"codex", true}}},
      {"a:b: not installed\n", {{"a", true}}},
      {"\xff: not installed\n", {{"\xef\xbf\xbd", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_status(c.output), c.expected) << c.output;
}

TEST(AgentSetupTest, OnPathLooksForTheNameThenCmdThenExe) {
  TempDir dir;
  write_text(dir / "a/codex", "");
  write_text(dir / "b/claude.cmd", "");
  write_text(dir / "c/agy.exe", "");
  // A folder named opencode in d shows that only regular files count; e then holds opencode.exe as
  // the suffix match.
  fs::create_directories(dir / "d/opencode");
  fs::create_directories(dir / "e/opencode");
  write_text(dir / "e/opencode.exe", "");
  fs::create_directories(dir / "f");
  // A symlink to a real file counts, while a link to a missing target does not.
  fs::create_symlink(dir / "a/codex", dir / "f/codex");
  fs::create_symlink(dir / "a/missing", dir / "f/agy");
  struct Case {
    std::optional<std::vector<std::string>> folders;  // nothing: PATH unset
    std::string name;
    bool expected;
  } cases[] = {
      {{{"a"}}, "codex", true},         {{{"b"}}, "claude", true},
      {{{"c"}}, "agy", true},           {{{"b"}}, "claude.cmd", true},
      {{{"a"}}, "agy", false},          {{{"a", "c"}}, "agy", true},
      {{{"d"}}, "opencode", false},  // a folder of that name is no program
      {{{"d", "e"}}, "opencode", true}, {{{"f"}}, "codex", true},
      {{{"f"}}, "agy", false},  // a link to nothing
      {std::nullopt, "codex", false},
  };
  for (const auto& c : cases) {
    std::string path;
    // The folders are joined with ':' in the given order; nullopt unsets PATH through ScopedEnv
    // with a null value.
    for (const auto& folder : c.folders.value_or(std::vector<std::string>{}))
      path += (path.empty() ? "" : ":") + (dir / folder).string();
    ScopedEnv env("PATH", c.folders ? path.c_str() : nullptr);
    EXPECT_EQ(on_path(c.name), c.expected) << c.name << " in " << path;
  }
}

TEST(AgentSetupTest, CodexBlock) {
  const std::string block = R"(
# Added by QUARN Companion: your private QUARN memory
[mcp_servers.quarn-memory]
command = "/opt/quarn/quarn-memory"
args = ["--root", "/home/me/.local/share/quarn-companion/memory", "--account", "scope-1", "--seat", "codex"]
)";
  struct Case {
    std::string config;
    std::optional<std::string> expected;
  } cases[] = {
      {"", block},
      {"model = \"o3\"", "model = \"o3\"\n" + block},
      {"model = \"o3\"\n", "model = \"o3\"\n" + block},
      {"# [mcp_servers.quarn-memory]\n", "# [mcp_servers.quarn-memory]\n" + block},
      {"[mcp_servers.'quarn-memory']\n", "[mcp_servers.'quarn-memory']\n" + block},
      {"[mcp_servers.quarn-memory]\ncommand = \"x\"\n", std::nullopt},
      {"a = 1\r\n   [mcp_servers.\"quarn-memory\"]  \r\nb = 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_with_mcp(c.config, kServer), c.expected) << c.config;

  // Backslashes and double quotes in both the command and the arguments are escaped by toml_quote.
  const MemoryServer odd{R"(/opt/a\b"c)", R"(/m"\)", "s"};
  EXPECT_EQ(codex_with_mcp("", odd), R"(
# Added by QUARN Companion: your private QUARN memory
[mcp_servers.quarn-memory]
command = "/opt/a\\b\"c"
args = ["--root", "/m\"\\", "--account", "s", "--seat", "codex"]
)");
}

// Checks the fresh document for empty and blank input, key order by byte value ("$schema" before
// letters, "Alpha" before "zeta"), the escapes kept in strings, and each refused input.
TEST(AgentSetupTest, OpenCodeEntry) {
  const std::string fresh = R"({
  "$schema": "https://opencode.ai/config.json",
  "mcp": {
    "quarn-memory": {
      "command": [
        "/opt/quarn/quarn-memory",
        "--root",
        "/home/me/.local/share/quarn-companion/memory",
        "--account",
        "scope-1",
        "--seat",
        "opencode"
      ],
      "enabled": true,
      "type": "local"
    }
  }
}
)";
  struct Case {
    std::string config;
    std::optional<std::string> expected;
  } cases[] = {
      {"", fresh},
      {" \n\t", fresh},
      {R"({"theme": "dark", "$schema": "https://example.org/s.json",
          "agent": {"zeta": [1, 2.5, null], "Alpha": "é/\"\\\t\u0001"}, "mcp": {"other": {"type": "remote"}}})",
       R"({
  "$schema": "https://example.org/s.json",
  "agent": {
    "Alpha": "é/\"\\\t\u0001",
    "zeta": [
      1,
      2.5,
      null
    ]
  },
  "mcp": {
    "other": {
      "type": "remote"
    },
    "quarn-memory": {
      "command": [
        "/opt/quarn/quarn-memory",
        "--root",
        "/home/me/.local/share/quarn-companion/memory",
        "--account",
        "scope-1",
        "--seat",
        "opencode"
      ],
      "enabled": true,
      "type": "local"
    }
  },
  "theme": "dark"
}
)"},
      {R"({"mcp": "off"})", std::nullopt},
      {R"({"mcp": {"quarn-memory": false}})", std::nullopt},
      {R"({"mcp": )", std::nullopt},
      {"// comments belong in opencode.jsonc\n{}", std::nullopt},
      {"[1, 2]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(opencode_with_mcp(c.config, kServer), c.expected) << c.config;
}

// The new Stop entry wraps one command hook with a timeout of 10; existing entries stay ahead of
// it, and "speak" in any case anywhere in an entry means it is already present.
TEST(AgentSetupTest, ClaudeSpeakHook) {
  const std::string hook = R"(
      {
        "hooks": [
          {
            "command": "node /usr/libexec/quarn-companion/speak-reply.mjs",
            "timeout": 10,
            "type": "command"
          }
        ]
      })";
  struct Case {
    std::string settings;
    std::optional<std::string> expected;
  } cases[] = {
      {"", "{\n  \"hooks\": {\n    \"Stop\": [" + hook + "\n    ]\n  }\n}\n"},
      {R"({"model": "opus", "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}]}})",
       R"({
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "command": "notify-send done",
            "type": "command"
          }
        ]
      },)" +
           hook + R"(
    ]
  },
  "model": "opus"
}
)"},
      {R"({"hooks": {"Stop": [{"hooks": [{"command": "node /opt/SPEAK-Reply.mjs"}]}]}})", std::nullopt},
      {R"({"hooks": {"Stop": ["Speak"]}})", std::nullopt},
      {R"({"hooks": []})", std::nullopt},
      {R"({"hooks": {"Stop": {}}})", std::nullopt},
      {"not json", std::nullopt},
      {R"("a string")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_with_speak_hook(c.settings, "node /usr/libexec/quarn-companion/speak-reply.mjs"),
              c.expected)
        << c.settings;
  }
}

// A text of just "\n" counts as empty; existing servers and other members are kept and sorted by
// key.
TEST(AgentSetupTest, AntigravityEntry) {
  const std::string entry = R"("quarn-memory": {
      "args": [
        "--root",
        "/home/me/.local/share/quarn-companion/memory",
        "--account",
        "scope-1",
        "--seat",
        "antigravity"
      ],
      "command": "/opt/quarn/quarn-memory",
      "disabled": false
    })";
  struct Case {
    std::string config;
    std::optional<std::string> expected;
  } cases[] = {
      {"\n", "{\n  \"mcpServers\": {\n    " + entry + "\n  }\n}\n"},
      {R"({"z": null, "a": [true], "mcpServers": {"web": {}}})",
       "{\n  \"a\": [\n    true\n  ],\n  \"mcpServers\": {\n    " + entry +
           ",\n    \"web\": {}\n  },\n  \"z\": null\n}\n"},
      {R"({"mcpServers": {"quarn-memory": {"command": "old"}}})", std::nullopt},
      {R"({"mcpServers": []})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agy_with_mcp(c.config, kServer), c.expected) << c.config;
}

// Each mode is set on the same target before rewriting it, so the loop checks that all three are
// carried over, and that no temporary is left after a successful write.
TEST(AgentSetupTest, WriteAtomicKeepsTheModeAndWritesThroughTheTemporaryName) {
  TempDir dir;
  for (mode_t mode : {0600, 0640, 0755}) {
    const fs::path target = dir / "keys/config.toml";
    write_text(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    EXPECT_FALSE(write_atomic(target, "new"));
    EXPECT_EQ(common::read_file(target), "new");
    EXPECT_EQ(mode_of(target), mode);
    EXPECT_FALSE(fs::exists(dir / "keys/config.quarn-tmp"));
  }
  // Missing folders are created.
  EXPECT_FALSE(write_atomic(dir / "a/b/settings.json", "{}\n"));
  EXPECT_EQ(common::read_file(dir / "a/b/settings.json"), "{}\n");

  // Failures: the parent is a file; the temporary name is taken by a folder; the target is a folder.
  write_text(dir / "file", "");
  fs::create_directories(dir / "busy/config.quarn-tmp");
  write_text(dir / "busy/config.toml", "kept");
  fs::create_directories(dir / "folder/mcp_config.json/inside");
  for (const fs::path& target :
       {dir / "file/config.toml", dir / "busy/config.toml", dir / "folder/mcp_config.json"})
    EXPECT_TRUE(write_atomic(target, "new")) << target;
  // A failure before rename leaves the old target content untouched.
  EXPECT_EQ(common::read_file(dir / "busy/config.toml"), "kept");
  // A failed rename leaves the temporary file.
  EXPECT_EQ(common::read_file(dir / "folder/mcp_config.quarn-tmp"), "new");
}

// The codex file starts at mode 0600 to check that the rewrite keeps it; the opencode file starts
// with one member to check that the edit merges into it.
TEST(AgentSetupTest, FirstRunSetsEverythingUpAndASecondRunFindsNothingToDo) {
  Computer pc;
  pc.add_all_agents();
  write_text(pc.home() / ".codex/config.toml", "model = \"o3\"");
  ASSERT_EQ(::chmod((pc.home() / ".codex/config.toml").c_str(), 0600), 0);
  write_text(pc.home() / ".config/opencode/opencode.json", R"({"theme": "dark"})");

  // Integration lines come first in kAgents order, then memory and speak in the order of the steps
  // in run.
  EXPECT_EQ(pc.run(), (std::vector<std::string>{
                          "Vornd integration claude: installed",
                          "Vornd integration codex: installed",
                          "Vornd integration opencode: installed",
                          "Vornd integration antigravity-cli: installed",
                          "Codex memory: added",
                          "OpenCode memory: added",
                          "Claude memory: added",
                          "Claude speak: added",
                          "Antigravity memory: added",
                      }));
  // Status runs once, then one install per agent; the second run below adds nothing to this log.
  EXPECT_EQ(pc.log("vornd.log"),
            "[integration][status]\n[integration][install][claude]\n[integration][install][codex]\n"
            "[integration][install][opencode]\n[integration][install][antigravity-cli]\n");
  // The first get fails, then add registers the server with the claude seat after `--`.
  EXPECT_EQ(pc.log("claude.log"),
            pc.expand("[mcp][get][quarn-memory]\n"
                      "[mcp][add][--scope][user][quarn-memory][--][@DIR@/libexec/quarn-memory]"
                      "[--root][/data/memory][--account][scope-1][--seat][claude]\n"));

  const std::string codex = pc.expand(R"(model = "o3"

# Added by QUARN Companion: your private QUARN memory
[mcp_servers.quarn-memory]
command = "@DIR@/libexec/quarn-memory"
args = ["--root", "/data/memory", "--account", "scope-1", "--seat", "codex"]
)");
  const std::string opencode = pc.expand(R"({
  "mcp": {
    "quarn-memory": {
      "command": [
        "@DIR@/libexec/quarn-memory",
        "--root",
        "/data/memory",
        "--account",
        "scope-1",
        "--seat",
        "opencode"
      ],
      "enabled": true,
      "type": "local"
    }
  },
  "theme": "dark"
}
)");
  const std::string claude = pc.expand(R"({
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "command": "node '@DIR@/lib exec/speak-reply.mjs'",
            "timeout": 10,
            "type": "command"
          }
        ]
      }
    ]
  }
}
)");
  const std::string agy = pc.expand(R"({
  "mcpServers": {
    "quarn-memory": {
      "args": [
        "--root",
        "/data/memory",
        "--account",
        "scope-1",
        "--seat",
        "antigravity"
      ],
      "command": "@DIR@/libexec/quarn-memory",
      "disabled": false
    }
  }
}
)");
  EXPECT_EQ(pc.file(".codex/config.toml"), codex);
  EXPECT_EQ(mode_of(pc.home() / ".codex/config.toml"), 0600u);
  EXPECT_EQ(pc.file(".config/opencode/opencode.json"), opencode);
  EXPECT_EQ(pc.file(".claude/settings.json"), claude);
  EXPECT_EQ(pc.file(".gemini/config/mcp_config.json"), agy);

  // The second run finds the integration markers, the claude registration and every configuration
  // entry, so it reports nothing and leaves the files byte for byte.
  EXPECT_EQ(pc.run(), std::vector<std::string>{});
  EXPECT_EQ(pc.file(".codex/config.toml"), codex);
  EXPECT_EQ(pc.file(".config/opencode/opencode.json"), opencode);
  EXPECT_EQ(pc.file(".claude/settings.json"), claude);
  EXPECT_EQ(pc.file(".gemini/config/mcp_config.json"), agy);
  EXPECT_FALSE(fs::exists(pc.home() / ".codex/config.quarn-tmp"));
}

// Each case gets a fresh Computer without the memory program, so only integration lines can
// appear.
TEST(AgentSetupTest, IntegrationOnlyForPresentAgentsThatLackIt) {
  struct Case {
    std::string name;
    std::function<void(const Computer&)> prepare;
    std::vector<std::string> expected;
  } cases[] = {
      {"program but no folder",
       [](const Computer& pc) { write_script(pc.dir() / "agents/codex", "exit 0\n"); },
       {}},
      {"folder but no program", [](const Computer& pc) { fs::create_directories(pc.home() / ".codex"); }, {}},
      {"already installed",
       [](const Computer& pc) {
         pc.add_agent("codex", ".codex");
         pc.mark("integrated-codex");
       },
       {}},
      {"program as NAME.cmd",
       [](const Computer& pc) { pc.add_agent("agy", ".gemini", "agy.cmd"); },
       {"Vornd integration antigravity-cli: installed"}},
      {"install fails",
       [](const Computer& pc) {
         pc.add_agent("opencode", ".config/opencode");
         pc.mark("refuse-opencode");
       },
       {"Vornd integration opencode: failed"}},
      {"multiplexer missing",
       [](const Computer& pc) {
         pc.add_agent("opencode", ".config/opencode");
         fs::remove(pc.vornd());
       },
       {}},
  };
  for (const auto& c : cases) {
    Computer pc;
    fs::remove(pc.memory());  // integration only
    c.prepare(pc);
    EXPECT_EQ(pc.run(), c.expected) << c.name;
  }
}

// Without HOME every agent is skipped, even the integration, and no memory step runs; without the
// memory program only the integration line appears. In both cases the codex file is never created.
TEST(AgentSetupTest, WithoutMemoryServerOrHomeOnlyIntegrationRuns) {
  for (int without_home : {0, 1}) {
    Computer pc;
    pc.add_agent("codex", ".codex");
    std::optional<ScopedEnv> no_home;
    if (without_home) {
      no_home.emplace("HOME", nullptr);
    } else {
      fs::remove(pc.memory());
    }
    std::vector<std::string> expected;
    if (!without_home) expected.push_back("Vornd integration codex: installed");
    EXPECT_EQ(pc.run(), expected) << without_home;
    EXPECT_FALSE(fs::exists(pc.home() / ".codex/config.toml"));
  }
}

// Every integration marker and the claude registration are set beforehand, so the configuration
// edit is the only change left; each case must leave its file byte for byte and report nothing.
TEST(AgentSetupTest, ConfigurationsLeftAlone) {
  struct Case {
    std::string program, folder, file;
    std::string content;
  } cases[] = {
      {"codex", ".codex", ".codex/config.toml", "model = \"\xe9t\xe9\"\n"},  // Latin-1, not UTF-8
      {"opencode", ".config/opencode", ".config/opencode/opencode.json", "{\"theme\": \"\xff\"}"},
      {"opencode", ".config/opencode", ".config/opencode/opencode.json", "{,}"},
      {"claude", ".claude", ".claude/settings.json", "{\"hooks\": {\"Stop\": [\"SPEAK.MJS\"]}}"},
      {"agy", ".gemini", ".gemini/config/mcp_config.json", "\xfe\xff{}"},
  };
  for (const auto& c : cases) {
    Computer pc;
    for (const char* name : {"claude", "codex", "opencode", "antigravity-cli"})
      pc.mark(std::string("integrated-") + name);
    pc.mark("claude-registered");
    pc.add_agent(c.program, c.folder);
    write_text(pc.home() / c.file, c.content);
    EXPECT_EQ(pc.run(), std::vector<std::string>{}) << c.file;
    EXPECT_EQ(pc.file(c.file), c.content) << c.file;
  }

  // An opencode.jsonc wins over opencode.json, which stays as it is.
  Computer pc;
  pc.mark("integrated-opencode");
  pc.add_agent("opencode", ".config/opencode");
  write_text(pc.home() / ".config/opencode/opencode.jsonc", "{}");
  write_text(pc.home() / ".config/opencode/opencode.json", "{}");
  EXPECT_EQ(pc.run(), std::vector<std::string>{});
  EXPECT_EQ(pc.file(".config/opencode/opencode.json"), "{}");
  // A configuration that is a folder cannot be read: left alone too.
  fs::remove(pc.home() / ".config/opencode/opencode.jsonc");
  fs::remove(pc.home() / ".config/opencode/opencode.json");
  // A folder at the configuration path makes read_file fail, so read_config gives nullopt and no
  // line.
  fs::create_directories(pc.home() / ".config/opencode/opencode.json");
  EXPECT_EQ(pc.run(), std::vector<std::string>{});
}

// Three failures arranged side by side: the temporary name of the codex file is taken by a folder,
// the claude add is refused, and .gemini is a file where a folder belongs. The steps between them
// still succeed, showing that one failure does not stop later steps.
TEST(AgentSetupTest, FailuresAreReported) {
  Computer pc;
  pc.add_all_agents();
  for (const char* name : {"claude", "codex", "opencode", "antigravity-cli"})
    pc.mark(std::string("integrated-") + name);
  pc.mark("refuse-claude-add");
  fs::create_directories(pc.home() / ".codex/config.quarn-tmp");
  fs::remove(pc.home() / ".gemini");
  write_text(pc.home() / ".gemini", "a file where the folder belongs");
  EXPECT_EQ(pc.run(), (std::vector<std::string>{"Codex memory: failed", "OpenCode memory: added",
                                                "Claude memory: failed", "Claude speak: added",
                                                "Antigravity memory: failed"}));
}

// Checks the quoting by shell_word: a plain path stays bare, a space makes the word single-quoted,
// and an apostrophe is written as '\'' inside the quotes.
TEST(AgentSetupTest, SpeakHookCommand) {
  struct Case {
    std::string home;
    bool own_node;
    std::string expected;
  } cases[] = {
      {"home", false, "node '@DIR@/lib exec/speak-reply.mjs'"},
      {"home", true,
       "@DIR@/home/.local/share/quarn-companion/node/bin/node '@DIR@/lib exec/speak-reply.mjs'"},
      {"my home", true,
       "'@DIR@/my home/.local/share/quarn-companion/node/bin/node' '@DIR@/lib exec/speak-reply.mjs'"},
      {"it's", true,
       R"('@DIR@/it'\''s/.local/share/quarn-companion/node/bin/node' '@DIR@/lib exec/speak-reply.mjs')"},
  };
  for (const auto& c : cases) {
    Computer pc(c.home);
    pc.mark("integrated-claude");
    pc.add_agent("claude", ".claude");
    // An empty file is enough, since speak_command checks only that the node path is a regular
    // file.
    if (c.own_node) write_text(pc.home() / ".local/share/quarn-companion/node/bin/node", "");
    EXPECT_EQ(pc.run(), (std::vector<std::string>{"Claude memory: added", "Claude speak: added"}));
    const nlohmann::json settings = common::parse_json(pc.file(".claude/settings.json"));
    EXPECT_EQ(settings["hooks"]["Stop"][0]["hooks"][0]["command"], pc.expand(c.expected)) << c.home;
  }
}

// Runs the real command in a sandbox; the hash in the expected codex file is the memory_scope of
// the same server and device id as the first MemoryScope case.
TEST(AgentSetupCommandTest, FirstRunReportsThenNothingIsLeftToDo) {
  test::Sandbox box;
  write_script(box.bin() / "vornd", fake_vornd(box.root()));
  write_script(box.bin() / "quarn-memory", "exit 0\n");
  write_script(box.root() / "agents/codex", "exit 0\n");
  write_script(box.root() / "agents/claude", fake_claude(box.root()));
  fs::create_directories(box.home() / ".codex");
  fs::create_directories(box.home() / ".claude");
  // PATH holds only the fake agents, so no program on the real system is found.
  box.env["PATH"] = (box.root() / "agents").string();
  const fs::path creds = box.write_credentials("device.json", "https://app.example/", kDevice);

  auto r = box.run({"agent-setup", "--credentials", creds.string()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Vornd integration claude: installed\nVornd integration codex: installed\n"
            "Codex memory: added\nClaude memory: added\n");
  EXPECT_EQ(
      common::read_file(box.home() / ".codex/config.toml"),
      R"(
# Added by QUARN Companion: your private QUARN memory
[mcp_servers.quarn-memory]
command = ")" +
          (box.bin() / "quarn-memory").string() +
          R"("
args = ["--root", ")" +
          (box.home() / ".local/share/quarn-companion/memory").string() +
          R"(", "--account", "d94c482c3dcfc6f5f8c2b78aa8a0f31799f8eb2838ccf6962e7d43480d61ee7b", "--seat", "codex"]
)");

  // The extra argument is ignored by dispatch, and the second run reports only the nothing-to-do
  // line.
  r = box.run({"agent-setup", "--credentials", creds.string(), "ignored"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Nothing to set up: everything is already in place.\n");
}

}  // namespace
}  // namespace companion::agentsetup
