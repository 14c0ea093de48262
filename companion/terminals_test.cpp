/*
 * Tests three helpers of the terminals module against the environment and the file system.
 * tools_path extends PATH. account_of hashes a label with the workspace root after symlinks are
 * resolved. vornd_binary picks among the places a multiplexer binary may be.
 */
#include "companion/terminals.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace companion::terminals {
namespace {

namespace fs = std::filesystem;
using common::testing::ScopedEnv;
using common::testing::TempDir;

TEST(TerminalsTest, ToolsPathAppendsMissingFoldersAfterTheRest) {
  struct Case {
    const char* path;
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/usr/bin:/bin", nullptr, "/home/me", "/usr/bin:/bin:/home/me/.local/share/quarn-companion/tools:"
                                             "/home/me/.local/share/quarn-companion/tools/node"},
      {"/home/me/.local/share/quarn-companion/tools/:/bin", nullptr, "/home/me",
       "/home/me/.local/share/quarn-companion/tools/:/bin:/home/me/.local/share/quarn-companion/tools/node"},
      {"/bin", "/data", "/home/me", "/bin:/data/quarn-companion/tools:/data/quarn-companion/tools/node"},
      {nullptr, "/data", nullptr, "/data/quarn-companion/tools:/data/quarn-companion/tools/node"},
      {"/bin", nullptr, nullptr, "/bin"},
      {"/bin", "/da:ta", nullptr, "/bin"},  // the list cannot carry a name with ':'
  };
  // ScopedEnv sets each variable for one case, or unsets it for nullptr. The cases show several
  // rules. The tools folders go after the existing entries. An entry already present, even with a
  // trailing slash, is not added again. XDG_DATA_HOME takes precedence over HOME. Nothing is added
  // without either variable, or when the folder holds ':'.
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(tools_path(), c.expected) << (c.path ? c.path : "(unset)");
  }
}

TEST(TerminalsTest, AccountIdUsesTheCanonicalRoot) {
  TempDir dir;
  fs::create_directories(dir / "ws");
  fs::create_directory_symlink(dir / "ws", dir / "link");
  const std::string label = "https://app.example/:67e55044-10b1-426f-9247-bb680e5fe0c8";
  std::string id = account_of(label, dir / "ws");
  // The same 32-character id must come from the symlinked root, and from the label split at its
  // last ':' into origin and id for account_id_for.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(account_of(label, dir / "link"), id);
  EXPECT_EQ(account_id_for("https://app.example/", "67e55044-10b1-426f-9247-bb680e5fe0c8", dir / "ws"), id);
  // A root that cannot be resolved is hashed as given: sha256("a:b\0/nonexistent/ws"), first 16 bytes.
  EXPECT_EQ(account_of("a:b", "/nonexistent/ws"), "495affa0224aac409f367ae2e433554a");
}

TEST(TerminalsTest, VorndLookupOrder) {
  TempDir dir;
  // Nothing installed there: the bare name, found on PATH when run (unless one was built beside us).
  fs::path found = vornd_binary(dir / "libexec");
  common::testing::write_text(dir / "libexec/vornd", "#!/bin/sh\n");
  // The first lookup ran before the script existed. It found either a vornd beside the test's own
  // executable or fell back to the bare name, and only in the latter case must the new file under
  // libexec win.
  if (found != "vornd") {
    EXPECT_EQ(found.parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
  } else {
    EXPECT_EQ(vornd_binary(dir / "libexec"), dir / "libexec/vornd");
  }
}

}  // namespace
}  // namespace companion::terminals
