// The shell's tray icons (Ayatana AppIndicator), each with its menu. Loop thread only.
#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "ground/error.h"
#include "platform/app_shell.h"

namespace sorv_lib::platform {

class GtkTrays {
 public:
  // The icon and the title come from the shell's configuration, which outlives this.
  explicit GtkTrays(const ShellConfig& config) : config_(config) {}
  GtkTrays(const GtkTrays&) = delete;
  GtkTrays& operator=(const GtkTrays&) = delete;

  Result<void> create(const std::string& id, const TrayMenu& menu,
                      std::function<void(const std::string&)> on_item);
  Result<void> set_menu(const std::string& id, const TrayMenu& menu);
  // As if the user had chosen `item` in the menu of tray `id`.
  void activate(const std::string& id, const std::string& item);

 private:
  struct Entry {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::function<void(const std::string&)> on_item;
  };
  // The folder the tray image was written to, as a theme folder; none without an image.
  std::optional<std::filesystem::path> icon_folder();
  void set_menu_now(const std::string& id, Entry& tray, const TrayMenu& menu);
  static void on_menu_item(GtkMenuItem* item, gpointer data);

  const ShellConfig& config_;
  std::map<std::string, Entry> trays_;
};

}  // namespace sorv_lib::platform
