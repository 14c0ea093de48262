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

TEST(ToolsTest, StatusFileAndRoute) {
  TempDir dir;
  ScopedEnv home("HOME", (dir / "home").c_str());
  ScopedEnv state("XDG_STATE_HOME", "relative");
  const fs::path file = dir / "home/.local/state/quarn-companion/tools-status.json";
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
  EXPECT_EQ(handle("GET", "/api/tools/status?x=1"), std::nullopt);
}

}  // namespace
}  // namespace companion::tools
