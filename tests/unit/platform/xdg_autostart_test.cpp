#include <gtest/gtest.h>

#include "platform/app_shell.h"
#include "support/test_support.h"

namespace sorv_lib::platform {
namespace {

using sorv_test::read_file;
using sorv_test::TempDir;
using sorv_test::write_file;

TEST(XdgAutostart, EnableWritesTheDesktopFileAndTheUserCanTurnItOff) {
  TempDir dir;
  std::optional<std::filesystem::path> exe = "/opt/Sorv anel/bin/sorv$\"x\"";
  auto entry =
      make_xdg_autostart(dir / "autostart", "app.sorv.dictation", "Sorvanel", [&] { return exe; });
  const auto file = dir / "autostart" / "app.sorv.dictation.desktop";
  EXPECT_EQ(entry->is_enabled(), false);
  ASSERT_TRUE(entry->enable());
  EXPECT_EQ(entry->is_enabled(), true);
  const std::string text = read_file(file);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Sorvanel\n"));
  EXPECT_NE(text.find("Exec=\"/opt/Sorv anel/bin/sorv\\\\$\\\\\"x\\\\\"\"\n"), std::string::npos)
      << text;

  // The user's own switches, in the entry group only.
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action quit]\nHidden=true\n", true},
      // Localised keys are other keys; comments are no keys.
      {"[Desktop Entry]\nExec=x\nHidden[de]=true\nX-GNOME-Autostart-enabled[fr]=false\n", true},
      {"# Hidden=true\n[Desktop Entry]\nExec=x\n# X-GNOME-Autostart-enabled=false\n", true},
      {"[Desktop Entry]\nName=Sorvanel\nName[de]=Sorvanel = Diktat\nHidden=true\n", false},
      // Booleans as the desktop reads them: "0" is false, anything but a boolean is ignored.
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=0\n", false},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=no\n", true},
      {"[Desktop Entry]\nExec=x\nHidden=True\n", true},
      {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\nHidden=false\n", false},
      // The last of two equal keys counts.
      {"[Desktop Entry]\nHidden=true\nHidden=false\n", true},
  };
  for (const auto& [content, enabled] : cases) {
    write_file(file, content);
    EXPECT_EQ(entry->is_enabled(), enabled) << content;
  }
  // An entry the desktop cannot parse does not start the program: reported as an error.
  for (const char* content : {"Hidden=true\n[Desktop Entry]\n", "[Desktop Entry]\nno key\n"}) {
    write_file(file, content);
    EXPECT_FALSE(entry->is_enabled()) << content;
  }
  // Enabling again replaces a turned-off entry.
  ASSERT_TRUE(entry->enable());
  EXPECT_EQ(entry->is_enabled(), true);
  ASSERT_TRUE(entry->disable());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(entry->disable());  // already gone

  exe.reset();
  EXPECT_FALSE(entry->enable());
}

}  // namespace
}  // namespace sorv_lib::platform
