/*
 * Checks the platform helpers by setting the environment for each case and comparing with expected
 * paths and commands. The data-folder table walks the LOCALAPPDATA, XDG_DATA_HOME, HOME fallback.
 * The fetch table covers PowerShell routing and paths that are never split.
 */
#include "voice/control/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/testing/temp_dir.h"

namespace voice::platform {
namespace {

using common::test::ScopedEnv;

TEST(PlatformTest, LocalDataFolderFallsBackFromLocalAppDataToXdgToHome) {
  // Rows cover each fallback step: an empty LOCALAPPDATA acts like an unset one, a relative
  // XDG_DATA_HOME ("rel/x") is passed over for HOME, and an empty HOME gives no folder.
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
    // The ScopedEnv objects are destroyed at the end of each pass; the streamed text names the
    // failing case, with "-" for a null entry.
    ScopedEnv l("LOCALAPPDATA", c.local), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(local_app_data(), c.folder)
        << (c.local ? c.local : "-") << " " << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
}

TEST(PlatformTest, ModelDirCandidates) {
  EXPECT_EQ(default_model_dirs_from(std::filesystem::path("/data")),
            std::vector<std::filesystem::path>{"/data/quarn-voice/models"});
  EXPECT_TRUE(default_model_dirs_from(std::nullopt).empty());
}

TEST(PlatformTest, FetchCommands) {
  using Args = std::vector<std::string>;
  // The four fixed options PowerShell gets before the script path.
  const Args ps = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"};
  // Rows show lower and upper case ".ps1", a path with spaces and an option-like tail kept as one
  // program, and ".ps1" in the middle of a name not counting.
  struct Case {
    std::string command, program;
    Args args;
  } cases[] = {
      {"/opt/q/voice-models.ps1", "powershell", {ps[0], ps[1], ps[2], ps[3], "/opt/q/voice-models.ps1"}},
      {"C:/Get Models.PS1", "powershell", {ps[0], ps[1], ps[2], ps[3], "C:/Get Models.PS1"}},
      {"/opt/q/voice-models.sh", "/opt/q/voice-models.sh", {}},
      {"/opt/my fetch --fast", "/opt/my fetch --fast", {}},
      {"models.ps1.bak", "models.ps1.bak", {}},
  };
  for (const auto& c : cases) {
    const FetchSpec how = fetch_command_spec(c.command);
    EXPECT_EQ(how.program, c.program) << c.command;
    EXPECT_EQ(how.args, c.args) << c.command;
  }
  EXPECT_EQ(default_fetch_cmd_from("/opt/quarn"), "/opt/quarn/voice-models.sh");
}

TEST(PlatformTest, RenderFolderIsPerUser) {
  {
    // The inner block ends this LOCALAPPDATA before the second half clears all three variables.
    ScopedEnv l("LOCALAPPDATA", "/l");
    EXPECT_EQ(tts_render_dir(), std::filesystem::path("/l/quarn/tts-render"));
  }
  // With no variable giving a folder, the render folder falls back to the system temporary folder.
  ScopedEnv l("LOCALAPPDATA", nullptr), x("XDG_DATA_HOME", nullptr), h("HOME", nullptr);
  EXPECT_EQ(tts_render_dir(),
            std::filesystem::temp_directory_path() / ("quarn-tts-render-" + std::to_string(::geteuid())));
}

}  // namespace
}  // namespace voice::platform
