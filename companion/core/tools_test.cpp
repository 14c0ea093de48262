/*
 * Checks how tools_path merges the tool folders into PATH under various environments, and how
 * status and handle read the installer's status file. Each case sets its variables through
 * ScopedEnv objects that last one loop iteration, and a nullptr field unsets that variable.
 */
#include "companion/core/tools.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/temp_dir.h"

namespace companion::tools {
namespace {

namespace fs = std::filesystem;
using common::test::ScopedEnv;
using common::test::TempDir;
using common::test::write_text;
using nlohmann::json;

TEST(ToolsTest, ToolsPathAppendsMissingFoldersAfterTheRest) {
  // In the second case the tools folder is already listed with a trailing slash, which still
  // counts as present, so only its node subfolder is appended.
  struct Case {
    const char* path;
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/usr/bin:/bin", nullptr, "/home/me",
       "/usr/bin:/bin:/home/me/.local/share/quarn-companion/tools:"
       "/home/me/.local/share/quarn-companion/tools/node"},
      {"/home/me/.local/share/quarn-companion/tools/:/bin", nullptr, "/home/me",
       "/home/me/.local/share/quarn-companion/tools/:/bin:/home/me/.local/share/quarn-companion/tools/node"},
      {"/bin", "/data", "/home/me", "/bin:/data/quarn-companion/tools:/data/quarn-companion/tools/node"},
      {nullptr, "/data", nullptr, "/data/quarn-companion/tools:/data/quarn-companion/tools/node"},
      {"/bin", nullptr, nullptr, "/bin"},
      {"/bin", "/da:ta", nullptr, "/bin"},  // the list cannot carry a name with ':'
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(tools_path(), c.expected) << (c.path ? c.path : "(unset)");
  }
}

TEST(ToolsTest, StatusFileAndRoute) {
  TempDir dir;
  ScopedEnv home("HOME", (dir / "home").c_str());
  // A relative XDG_STATE_HOME is ignored, so status looks under HOME/.local/state, where `file` is
  // written.
  ScopedEnv state("XDG_STATE_HOME", "relative");
  const fs::path file = dir / "home/.local/state/quarn-companion/tools-status.json";
  // The last entry is 65538 bytes (65530 x characters plus the eight of its JSON wrapper), just
  // past the 65536-byte cap, so even valid JSON yields an empty object.
  struct Status {
    std::string text;
    json expected;
  } statuses[] = {
      {R"({"ffmpeg":"ok"})", json{{"ffmpeg", "ok"}}},
      {"[1]", json::object()},
      {"{bad", json::object()},
      {"{\"a\":\"" + std::string(65530, 'x') + "\"}", json::object()},
  };
  EXPECT_EQ(status(), json::object());  // absent
  for (const auto& s : statuses) {
    write_text(file, s.text);
    EXPECT_EQ(status(), s.expected) << s.text.substr(0, 20);
  }

  write_text(file, R"({"pdf":"missing"})");
  EXPECT_EQ(handle("GET", "/api/tools/status"), json({{"pdf", "missing"}}));
  EXPECT_EQ(handle("POST", "/api/tools/status"), std::nullopt);
  // The query string makes the path differ, so the route does not claim it.
  EXPECT_EQ(handle("GET", "/api/tools/status?x=1"), std::nullopt);
}

}  // namespace
}  // namespace companion::tools
