/*
 * Checks patch_config against a table of inputs. It then checks through VorndManager::config_file
 * that a missing file is written with the defaults, and that an existing file lacking the setting
 * is patched in place.
 */
#include "companion/terminals/vornd_config.h"

#include <gtest/gtest.h>

#include "common/durable_file.h"
#include "common/testing/temp_dir.h"
#include "companion/terminals/terminals.h"

namespace companion::terminals {
namespace {

namespace fs = std::filesystem;
using common::test::TempDir;
using common::test::write_text;

TEST(VorndConfigTest, ConfigurationPatch) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", "[ui]\nmouse_capture = false\n"},
      {"onboarding = false", "onboarding = false\n[ui]\nmouse_capture = false\n"},
      {"[ui]\nsidebar = 1\n", "[ui]\nmouse_capture = false\nsidebar = 1\n"},
      {"a = 1\r\n  [ui]  \r\nb = 2\n", "a = 1\r\n  [ui]  \r\nmouse_capture = false\nb = 2\n"},
      {"[ui]", "[ui]\nmouse_capture = false\n"},
      {"[ui]\n[x]\n[ui]\n", "[ui]\nmouse_capture = false\n[x]\n[ui]\n"},
      {"[ui]\n  mouse_capture = true\n", std::nullopt},
      {"mouse_captured=1", std::nullopt},
  };
  // On failure each case prints its input. The CRLF case shows the new line goes right after the
  // [ui] header even when the header is padded, and a second [ui] section is left alone.
  for (const auto& c : cases) EXPECT_EQ(patch_config(c.in), c.out) << c.in;

  TempDir dir;
  VorndManager m(dir.path(), "label", "/nonexistent/vornd");
  const fs::path path = m.config_file();
  EXPECT_EQ(common::read_file(path).size(), 142u);
  // A second config_file call on the overwritten file must append the [ui] section, not restore
  // the defaults.
  write_text(path, "onboarding = true\n");
  m.config_file();
  EXPECT_EQ(common::read_file(path), "onboarding = true\n[ui]\nmouse_capture = false\n");
}

}  // namespace
}  // namespace companion::terminals
