// Linux programs as the program tables know them, and how terminals paste.
#include <gtest/gtest.h>

#include "platform/linux/linux_programs.h"

using namespace sorv_lib::platform;

TEST(LinuxProgramsTest, MapsProgramsAndTerminalChords) {
  struct Case {
    const char* exe;
    const char* wm_class;
    const char* wm_instance;
    const char* known_as;
    std::optional<PasteKeys> paste;
  };
  const Case cases[] = {
      {"xterm", "xterm", "xterm", "windowsterminal.exe", PasteKeys::ShiftInsert},
      {"urxvt", "urxvt", "urxvt", "windowsterminal.exe", PasteKeys::ShiftInsert},
      {"gnome-terminal-server", "gnome-terminal", "gnome-terminal", "windowsterminal.exe",
       PasteKeys::CtrlShiftV},
      // A terminal written in Python is told by its window class.
      {"python3.11", "terminator", "terminator", "windowsterminal.exe", PasteKeys::CtrlShiftV},
      {"kitty", "kitty", "kitty", "kitty.exe", PasteKeys::CtrlShiftV},
      {"chromium", "chromium", "chromium", "chrome.exe", std::nullopt},
      {"firefox-esr", "firefox-esr", "navigator", "firefox.exe", std::nullopt},
      {"java", "jetbrains-idea", "jetbrains-idea", "idea64.exe", std::nullopt},
      {"evolution", "evolution", "evolution", "thunderbird.exe", std::nullopt},
      {"telegram-desktop", "telegramdesktop", "telegram-desktop", "telegram.exe", std::nullopt},
      {"soffice.bin", "libreoffice-writer", "libreoffice", "soffice.bin", std::nullopt},
      // Everything else keeps its own name, as a Windows program would be named.
      {"code", "code", "code", "code.exe", std::nullopt},
      {"slack", "slack", "slack", "slack.exe", std::nullopt},
      {"gimp-2.10", "gimp", "gimp-2.10", "gimp-2.10.exe", std::nullopt},
      {"", "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const LinuxProgram program = linux_program(c.exe, c.wm_class, c.wm_instance);
    EXPECT_EQ(program.known_as, c.known_as) << c.exe;
    EXPECT_EQ(program.paste_keys, c.paste) << c.exe;
  }
}
