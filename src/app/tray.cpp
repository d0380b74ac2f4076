/*
 * Keeps one process-wide UI language text behind a shared mutex and builds the tray's four-item
 * menu from a fixed table of six label sets. language_code reduces any language text to a code in
 * that table, falling back to "en", and both ui_language and build_tray_menu read through it.
 * set_tray_language stores the value, broadcasts the reduced code to the pages, then rebuilds the
 * tray menu; connect_tray hands both to the page commands as callbacks on the state.
 */
#include "app/tray.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "ground/text.h"

namespace sorv_lib {

namespace {

struct Labels {
  const char* code;
  const char* open;
  const char* history;
  const char* settings;
  const char* quit;
};

constexpr std::array<Labels, 6> kLabels{{
    {"en", "Open Sorvanel", "History", "Settings", "Quit"},
    {"es", "Abrir Sorvanel", "Historial", "Ajustes", "Salir"},
    {"fr", "Ouvrir Sorvanel", "Historique", "Paramètres", "Quitter"},
    {"de", "Sorvanel öffnen", "Verlauf", "Einstellungen", "Beenden"},
    {"pt", "Abrir o Sorvanel", "Histórico", "Configurações", "Sair"},
    {"ja", "Sorvanel を開く", "履歴", "設定", "終了"},
}};

std::shared_mutex g_language_mutex;
std::string g_language;  // the UI language value, empty until the pages set it

}  // namespace

// Cuts at the first '-' or '_' (no separator keeps the whole text), lower-cases that prefix and
// returns it only if it is a table code: "PT-br" gives "pt", "zh-CN" gives "en".
std::string language_code(std::string_view text) {
  auto end = text.find_first_of("-_");
  std::string part = ascii_lowercase(text.substr(0, end));
  for (const auto& l : kLabels) {
    if (part == l.code) return part;
  }
  return "en";
}

std::string ui_language() {
  std::shared_lock lock(g_language_mutex);
  return language_code(g_language);
}

void store_ui_language(std::string_view lang) {
  std::unique_lock lock(g_language_mutex);
  // The raw lower-cased text is kept; the reduction to a table code happens on each read, so an
  // unknown language is stored as given.
  g_language = ascii_lowercase(lang);
}

Result<platform::TrayMenu> build_tray_menu(std::string_view lang) {
  const std::string code = language_code(lang);
  for (const auto& l : kLabels) {
    if (code == l.code) {
      return platform::TrayMenu{
          {"open", l.open}, {"history", l.history}, {"settings", l.settings}, {"quit", l.quit}};
    }
  }
  // Reached only if "en" left the table, since language_code falls back to "en".
  return fail(AppError::other("no tray labels for " + code));
}

void on_tray_menu_event(platform::AppShell& shell, const std::string& item) {
  // All three window items do the same thing here: bring "main" forward, and only when it exists.
  if (item == "open" || item == "history" || item == "settings") {
    if (shell.window_exists("main")) {
      (void)shell.show_window("main");
      (void)shell.focus_window("main");
    }
  } else if (item == "quit") {
    shell.request_exit(0);
  }
}

Result<void> create_tray(platform::AppShell& shell) {
  auto menu = build_tray_menu("en");
  if (!menu) return fail(menu.error());
  // The handler holds the shell by reference, so the shell must outlive the tray's callback.
  return shell.create_tray("main", *menu,
                           [&shell](const std::string& item) { on_tray_menu_event(shell, item); });
}

Result<void> set_tray_language(platform::AppShell& shell, const std::string& lang) {
  // Storing first makes the emitted value the new code; pages get the reduced code, not the raw
  // text.
  store_ui_language(lang);
  shell.emit_all("sorv:ui-language", ui_language());
  auto menu = build_tray_menu(lang);
  if (!menu) return fail(menu.error());
  return shell.set_tray_menu("main", *menu);
}

void connect_tray(AppState& state) {
  // Reads the global at each call, so it works even without a shell.
  state.ui_language = [] { return ui_language(); };
  if (!state.shell) return;
  state.set_tray_language = [shell = state.shell](const std::string& lang) {
    return set_tray_language(*shell, lang);
  };
}

}  // namespace sorv_lib
