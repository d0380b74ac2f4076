/*
 * Keeps one AppIndicator per tray id, each with a GTK menu built from its TrayMenu and the
 * callback its items report to. Every menu item carries its item id and tray id as object data, so
 * one static signal handler finds the tray again through activate. Callers can also use activate
 * to choose an item without the menu. On each create the tray image is written to a cache folder
 * and the indicator looks its icon up there, or it uses a stock icon name when that fails.
 */
#include "platform/linux/desktop/gtk_tray.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "platform/file_system.h"
#include "platform/linux/desktop/gtk_support.h"

namespace sorv_lib::platform {

Result<void> GtkTrays::create(const std::string& id, const TrayMenu& menu,
                              std::function<void(const std::string&)> on_item) {
  // A duplicate id is refused before any indicator is made, so the existing tray and its callback
  // stay as they are.
  if (trays_.contains(id)) return fail(AppError::other("tray icon exists: " + id));
  // For example, identifier "app" and tray "main" give "app.main".
  const std::string indicator_id = config_.identifier + "." + id;
  const auto folder = icon_folder();
  // With the image written, the icon name is the PNG's file name without ".png", found in the
  // theme folder set below.
  const std::string icon = folder ? config_.identifier + "-tray" : "audio-input-microphone";
  AppIndicator* indicator = app_indicator_new(indicator_id.c_str(), icon.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return fail(AppError::other("failed to create the tray icon"));
  if (folder) app_indicator_set_icon_theme_path(indicator, folder->c_str());
  app_indicator_set_title(indicator, config_.product_name.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The entry is added only once the indicator exists, so a failed create leaves trays_ unchanged.
  auto& tray = trays_[id];
  tray.indicator = indicator;
  tray.on_item = std::move(on_item);
  set_menu_now(id, tray, menu);
  return {};
}

Result<void> GtkTrays::set_menu(const std::string& id, const TrayMenu& menu) {
  auto it = trays_.find(id);
  if (it == trays_.end()) return fail(AppError::other("no tray icon " + id));
  set_menu_now(id, it->second, menu);
  return {};
}

void GtkTrays::activate(const std::string& id, const std::string& item) {
  auto it = trays_.find(id);
  if (it != trays_.end() && it->second.on_item) it->second.on_item(item);
}

// AppIndicator takes an icon by name from a theme folder: the tray image is written as
// "<identifier>-tray.png" into a private folder of the cache, which serves as that folder.
std::optional<std::filesystem::path> GtkTrays::icon_folder() {
  if (config_.tray_image.empty()) return std::nullopt;
  const auto folder = std::filesystem::path(g_get_user_cache_dir()) / config_.identifier / "icons";
  auto files = make_local_file_system();
  // Any failure from here on costs only the custom icon, because create then falls back to the
  // stock name.
  if (!files->create_dirs(folder)) return std::nullopt;
  GdkPixbuf* pixbuf = pixbuf_of(config_.tray_image);
  if (!pixbuf) return std::nullopt;
  const auto file = folder / (config_.identifier + "-tray.png");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    spdlog::warn("tray image not written: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return std::nullopt;
  }
  ::chmod(file.c_str(), 0600);
  return folder;
}

void GtkTrays::set_menu_now(const std::string& id, Entry& tray, const TrayMenu& menu) {
  // Each call builds a whole new menu and hands it to the indicator. The entry keeps only a
  // pointer to the latest menu.
  GtkWidget* gtk_menu = gtk_menu_new();
  for (const auto& item : menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    // The ids are copied into the widget and freed with it, so the handler does not depend on the
    // TrayMenu outliving this call.
    g_object_set_data_full(G_OBJECT(entry), "sorv-item", g_strdup(item.id.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(entry), "sorv-tray", g_strdup(id.c_str()), g_free);
    // The handler receives this as its data, so the GtkTrays must outlive every menu it has built.
    g_signal_connect(entry, "activate", G_CALLBACK(&GtkTrays::on_menu_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), entry);
  }
  gtk_widget_show_all(gtk_menu);
  app_indicator_set_menu(tray.indicator, GTK_MENU(gtk_menu));
  tray.menu = gtk_menu;
}

void GtkTrays::on_menu_item(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<GtkTrays*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "sorv-item"));
  const char* tray = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "sorv-tray"));
  // Items without both ids were not built by set_menu_now, so they are ignored.
  if (!id || !tray) return;
  // activate looks the tray up again by id and does nothing when the tray has no callback.
  self->activate(tray, id);
}

}  // namespace sorv_lib::platform
