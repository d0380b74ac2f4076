/*
 * Maps a Linux program, named by its executable, its window class or its window instance, onto the
 * name the program tables know and, for terminals, the chord that pastes into it. A fixed table is
 * searched by exact match. The first of the three names that hits a row wins. A program with no
 * row falls back to its executable name plus ".exe". Because matching is exact and case-sensitive,
 * callers must pass lower-cased names.
 */
#include "platform/linux/linux_programs.h"

namespace sorv_lib::platform {

namespace {

// One table entry: the exact name to match, the name the tables know it by, and the paste chord,
// which is set only for the terminal rows.
struct Row {
  std::string_view name;  // executable, window class or instance
  std::string_view known_as;
  std::optional<PasteKeys> paste_keys;
};

// Aliases that keep each row of the table below on one line.
constexpr auto kShiftInsert = PasteKeys::ShiftInsert;
constexpr auto kCtrlShiftV = PasteKeys::CtrlShiftV;

// Terminals paste with Shift+Insert (the primary selection) or Ctrl+Shift+V (the
// clipboard); Ctrl+V reaches the shell as a literal ^V.
constexpr Row kRows[] = {
    // Terminals of the xterm family: Shift+Insert pastes the primary selection.
    {"xterm", "windowsterminal.exe", kShiftInsert},
    {"uxterm", "windowsterminal.exe", kShiftInsert},
    {"urxvt", "windowsterminal.exe", kShiftInsert},
    {"rxvt", "windowsterminal.exe", kShiftInsert},
    {"st", "windowsterminal.exe", kShiftInsert},
    {"st-256color", "windowsterminal.exe", kShiftInsert},
    // Terminals that paste the clipboard with Ctrl+Shift+V.
    {"gnome-terminal-server", "windowsterminal.exe", kCtrlShiftV},
    {"gnome-terminal", "windowsterminal.exe", kCtrlShiftV},
    {"kgx", "windowsterminal.exe", kCtrlShiftV},
    {"org.gnome.console", "windowsterminal.exe", kCtrlShiftV},
    {"ptyxis", "windowsterminal.exe", kCtrlShiftV},
    {"xfce4-terminal", "windowsterminal.exe", kCtrlShiftV},
    {"konsole", "windowsterminal.exe", kCtrlShiftV},
    {"tilix", "windowsterminal.exe", kCtrlShiftV},
    {"terminator", "windowsterminal.exe", kCtrlShiftV},
    {"lxterminal", "windowsterminal.exe", kCtrlShiftV},
    {"mate-terminal", "windowsterminal.exe", kCtrlShiftV},
    {"qterminal", "windowsterminal.exe", kCtrlShiftV},
    {"sakura", "windowsterminal.exe", kCtrlShiftV},
    {"terminology", "windowsterminal.exe", kCtrlShiftV},
    {"guake", "windowsterminal.exe", kCtrlShiftV},
    {"tilda", "windowsterminal.exe", kCtrlShiftV},
    {"deepin-terminal", "windowsterminal.exe", kCtrlShiftV},
    {"cool-retro-term", "windowsterminal.exe", kCtrlShiftV},
    {"foot", "windowsterminal.exe", kCtrlShiftV},
    {"kitty", "kitty.exe", kCtrlShiftV},
    {"alacritty", "alacritty.exe", kCtrlShiftV},
    {"wezterm-gui", "wezterm-gui.exe", kCtrlShiftV},
    {"org.wezfurlong.wezterm", "wezterm-gui.exe", kCtrlShiftV},
    {"tabby", "tabby.exe", kCtrlShiftV},
    {"hyper", "hyper.exe", kCtrlShiftV},
    {"warp", "warp.exe", kCtrlShiftV},
    {"warp-terminal", "warp.exe", kCtrlShiftV},
    // Browsers.
    {"chromium", "chrome.exe", std::nullopt},
    {"chromium-browser", "chrome.exe", std::nullopt},
    {"google-chrome", "chrome.exe", std::nullopt},
    {"chrome", "chrome.exe", std::nullopt},
    {"firefox", "firefox.exe", std::nullopt},
    {"firefox-esr", "firefox.exe", std::nullopt},
    {"firefox-bin", "firefox.exe", std::nullopt},
    {"librewolf", "firefox.exe", std::nullopt},
    {"brave", "brave.exe", std::nullopt},
    {"brave-browser", "brave.exe", std::nullopt},
    {"microsoft-edge", "msedge.exe", std::nullopt},
    {"msedge", "msedge.exe", std::nullopt},
    {"opera", "opera.exe", std::nullopt},
    {"vivaldi-bin", "vivaldi.exe", std::nullopt},
    {"vivaldi", "vivaldi.exe", std::nullopt},
    // Editors whose Linux names differ.
    {"code-insiders", "code - insiders.exe", std::nullopt},
    {"codium", "vscodium.exe", std::nullopt},
    {"zed-editor", "zed.exe", std::nullopt},
    {"zeditor", "zed.exe", std::nullopt},
    {"jetbrains-idea", "idea64.exe", std::nullopt},
    {"jetbrains-idea-ce", "idea64.exe", std::nullopt},
    {"jetbrains-pycharm", "pycharm64.exe", std::nullopt},
    {"jetbrains-pycharm-ce", "pycharm64.exe", std::nullopt},
    {"jetbrains-webstorm", "webstorm64.exe", std::nullopt},
    {"jetbrains-clion", "clion64.exe", std::nullopt},
    {"jetbrains-goland", "goland64.exe", std::nullopt},
    {"jetbrains-rider", "rider64.exe", std::nullopt},
    {"jetbrains-phpstorm", "phpstorm64.exe", std::nullopt},
    {"jetbrains-rubymine", "rubymine64.exe", std::nullopt},
    {"jetbrains-datagrip", "datagrip64.exe", std::nullopt},
    {"jetbrains-studio", "studio64.exe", std::nullopt},
    // Plain text editors.
    {"gedit", "notepad.exe", std::nullopt},
    {"gnome-text-editor", "notepad.exe", std::nullopt},
    {"mousepad", "notepad.exe", std::nullopt},
    {"pluma", "notepad.exe", std::nullopt},
    {"xed", "notepad.exe", std::nullopt},
    {"kwrite", "notepad.exe", std::nullopt},
    {"featherpad", "notepad.exe", std::nullopt},
    // Office documents (LibreOffice runs as soffice.bin on both systems).
    {"soffice.bin", "soffice.bin", std::nullopt},
    // Mail clients.
    {"evolution", "thunderbird.exe", std::nullopt},
    {"geary", "thunderbird.exe", std::nullopt},
    {"kmail", "thunderbird.exe", std::nullopt},
    {"claws-mail", "thunderbird.exe", std::nullopt},
    {"betterbird", "thunderbird.exe", std::nullopt},
    // Chat clients.
    {"telegram-desktop", "telegram.exe", std::nullopt},
    {"signal-desktop", "signal.exe", std::nullopt},
    {"teams-for-linux", "teams.exe", std::nullopt},
    {"whatsapp-for-linux", "whatsapp.exe", std::nullopt},
    {"whatsdesk", "whatsapp.exe", std::nullopt},
    {"zapzap", "whatsapp.exe", std::nullopt},
};

// Linear search by exact, case-sensitive comparison, so the first matching row wins. An empty name
// matches nothing, which means a blank window class or instance never selects a row.
const Row* find_row(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const Row& row : kRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

// Names are tried in the order exe, wm_class, wm_instance. For example, exe "python3" with class
// "terminator" misses on "python3", then returns "windowsterminal.exe" with Ctrl+Shift+V from the
// class.
LinuxProgram linux_program(std::string_view exe, std::string_view wm_class,
                           std::string_view wm_instance) {
  // Interpreted programs (a terminal written in Python) are told by their window instead.
  for (std::string_view name : {exe, wm_class, wm_instance}) {
    if (const Row* row = find_row(name)) return {std::string(row->known_as), row->paste_keys};
  }
  // When no name matched a row and there is no executable name, the result is entirely empty:
  // known_as is blank and there is no paste chord, even if a class or instance was given.
  if (exe.empty()) return {};
  // An unlisted program keeps its executable name, so "myapp" becomes "myapp.exe", and it gets no
  // paste chord.
  return {std::string(exe) + ".exe", std::nullopt};
}

}  // namespace sorv_lib::platform
