/*
 * Tests for the platform helpers: stripping a long-path prefix from Windows-style paths,
 * recognising and removing inherited variables that start with the vornd prefix, and locating the
 * per-user runtime folder. Each test sets its environment through ScopedEnv and checks only
 * returned values or a child process's output.
 */
#include "companion/core/platform.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace companion::platform {
namespace {

using common::test::ScopedEnv;

TEST(PlatformTest, PlainPathDropsTheVerbatimPrefixOnlyWhereTheRestIsOrdinary) {
  // The prefix is dropped here because the rest is 259 bytes, one short of 260.
  const std::string long_rest = "C:\\" + std::string(256, 'a');  // 259 bytes
  // At 260 bytes the rest is too long, so the expected output keeps the prefix.
  const std::string too_long = "C:\\" + std::string(257, 'a');   // 260 bytes
  // Two bytes are appended until the size first reaches 260 or more, which is 261 bytes here; the
  // expected output keeps the prefix.
  std::string accented = "C:\\";
  while (accented.size() < 260) accented += "\xC3\xA9";  // 130 characters, 260+ bytes
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(\\?\C:\Users\me\ws)", R"(C:\Users\me\ws)"},
      {R"(\\?\C:\)", R"(C:\)"},
      {R"(\\?\C:)", "C:"},
      {R"(\\?\UNC)", "UNC"},
      {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
      {"\\\\?\\" + long_rest, long_rest},
      {"\\\\?\\" + too_long, "\\\\?\\" + too_long},
      {"\\\\?\\" + accented, "\\\\?\\" + accented},
      {"/home/me/QUARN Workspace", "/home/me/QUARN Workspace"},
      {R"(\\?)", R"(\\?)"},
  };
  // Each input is streamed on failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(plain_path(c.in).string(), c.out) << c.in;
}

TEST(PlatformTest, VorndEnvKeys) {
  // Matching ignores case and needs the trailing underscore, so the bare prefix with underscore
  // counts as a key.
  for (const char* yes : {"VORND_SOCKET_PATH", "vornd_session", "Vornd_X", "VORND_"})
    EXPECT_TRUE(vornd_env_key(yes));
  for (const char* no : {"VORND", "XVORND_A", "", "VORN_D"}) EXPECT_FALSE(vornd_env_key(no));
}

TEST(PlatformTest, VorndCommandRemovesEveryInheritedVorndVariable) {
  ScopedEnv a("VORND_SOCKET_PATH", "/tmp/sock");
  ScopedEnv b("vornd_trace", "1");
  ScopedEnv c("QUARN_KEEP_ME", "yes");
  // The child runs env, so its output lists exactly the variables that vornd_command left in
  // place.
  auto cmd = vornd_command("/bin/sh");
  cmd.args = {"-c", "env"};
  auto r = common::run_process(cmd);
  EXPECT_EQ(r.out.find("VORND_SOCKET_PATH="), std::string::npos);
  EXPECT_EQ(r.out.find("vornd_trace="), std::string::npos);
  EXPECT_NE(r.out.find("QUARN_KEEP_ME=yes"), std::string::npos);
}

TEST(PlatformTest, RuntimeFolderOnlyUnderLocalAppData) {
  {
    // With the variable unset, no runtime folder is offered at all.
    ScopedEnv unset("LOCALAPPDATA", nullptr);
    EXPECT_FALSE(user_runtime_dir().has_value());
  }
  ScopedEnv set("LOCALAPPDATA", "/data/local");
  // The expected name adds nothing to "vornd", so no platform suffix applies here.
  EXPECT_EQ(user_runtime_dir()->string(), "/data/local/QUARN/run");
  EXPECT_EQ(exe_name("vornd"), "vornd");
}

}  // namespace
}  // namespace companion::platform
