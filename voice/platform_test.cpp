/*
 * Checks the environment fallback of local_app_data case by case and the one-entry candidate list
 * that default_model_dirs_from builds.
 */
#include "voice/platform.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace voice::platform {
namespace {

using common::testing::ScopedEnv;

TEST(PlatformTest, LocalDataFolderFallsBackFromLocalAppDataToXdgToHome) {
  struct Case {
    const char *local, *xdg, *home;
    std::optional<std::filesystem::path> folder;
  } cases[] = {
      {"/l", "/x", "/h", "/l"},
      {nullptr, "/x", "/h", "/x"},
      {"", "/x", "/h", "/x"},
      {nullptr, "rel/x", "/h", "/h/.local/share"},
      {nullptr, "", "/h", "/h/.local/share"},
      {nullptr, nullptr, "/h", "/h/.local/share"},
      {nullptr, nullptr, nullptr, std::nullopt},
      {nullptr, nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The three ScopedEnv objects live for one loop pass, so each case starts from its own values;
    // a null entry stands for an unset variable.
    ScopedEnv l("LOCALAPPDATA", c.local), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    // When an expectation fails, the streamed text names the case's three values, with "-" for
    // null.
    EXPECT_EQ(local_app_data(), c.folder)
        << (c.local ? c.local : "-") << " " << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
}

TEST(PlatformTest, ModelDirCandidates) {
  EXPECT_EQ(default_model_dirs_from(std::filesystem::path("/data")),
            std::vector<std::filesystem::path>{"/data/quarn-voice/models"});
  EXPECT_TRUE(default_model_dirs_from(std::nullopt).empty());
}

}  // namespace
}  // namespace voice::platform
