// The tray icon's four-item menu and the UI language it follows. The UI language value is
// process-wide: set by the pages through set_tray_language, read by ui_language.
#pragma once

#include <string>
#include <string_view>

#include "app/state.h"
#include "ground/error.h"
#include "platform/app_shell.h"

namespace sorv_lib {

// "en", "es", "fr", "de", "pt" or "ja" for a language text ("pt-BR", "de_AT", "ja").
std::string language_code(std::string_view text);

// The code of the stored UI language value; "en" while nothing was stored.
std::string ui_language();
// Stores the value with its ASCII letters lower-cased.
void store_ui_language(std::string_view lang);

// The menu (open, history, settings, quit) with the labels of the text's language code.
Result<platform::TrayMenu> build_tray_menu(std::string_view lang);

// The tray's menu handler: the three window items show and focus "main", "quit" exits with 0.
void on_tray_menu_event(platform::AppShell& shell, const std::string& item);

// Creates the tray icon "main" with the English menu.
Result<void> create_tray(platform::AppShell& shell);

// The command: store the value, emit "sorv:ui-language", rebuild the menu of the tray "main".
Result<void> set_tray_language(platform::AppShell& shell, const std::string& lang);

// Hands the page commands the UI language and, when the state has a shell, the command above
// on that shell's tray.
void connect_tray(AppState& state);

}  // namespace sorv_lib
