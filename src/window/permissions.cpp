/*
 * Decides whether a page's command call may run. check_page_call first tells whether the page URL
 * lies under the program's origin. Commands named "plugin:..." then go through the single
 * PermissionTable. It requires the key to be in the fixed granted list, the caller to be an own
 * page unless the grant allows others, and the window label to match one of the grant's glob
 * patterns. Any other command passes only from the program's own page. Every denial carries the
 * same "not allowed by ACL" text, whatever condition failed.
 */
#include "window/permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace sorv_lib::window {

namespace {

// The core default sets of the shell's areas, the window show/hide/close/focus actions,
// creating a window with a web view, the OS platform and version queries, process exit and
// restart, and the default sets of the key-value store and the updater.
constexpr std::array<std::string_view, 120> kGrantedKeys = {
    // app (8)
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name",
    "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows", "plugin:app|version", "plugin:app|shell_version",
    // event (4)
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // os (2)
    "plugin:os|platform", "plugin:os|version",
    // path (8)
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // process (2)
    "plugin:process|exit", "plugin:process|restart",
    // resources (1)
    "plugin:resources|close",
    // store (14)
    "plugin:store|clear", "plugin:store|delete", "plugin:store|entries", "plugin:store|get",
    "plugin:store|get_store", "plugin:store|has", "plugin:store|keys", "plugin:store|length",
    "plugin:store|load", "plugin:store|reload", "plugin:store|reset", "plugin:store|save",
    "plugin:store|set", "plugin:store|values",
    // tray (12)
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // updater (4)
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install",
    // webview (5)
    "plugin:webview|create_webview_window", "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window (33): read-only queries, the maximize toggle, and five actions; unminimize is
    // granted so that the main window can bring itself back after a self-restart
    "plugin:window|activity_name", "plugin:window|available_monitors",
    "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
    "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|scene_identifier",
    "plugin:window|theme", "plugin:window|title", "plugin:window|internal_toggle_maximize",
    "plugin:window|show", "plugin:window|hide", "plugin:window|close", "plugin:window|set_focus",
    "plugin:window|unminimize"};

}  // namespace

// A view over the fixed list; it does not vary with the grant.
std::span<const std::string_view> PermissionTable::keys() const {
  return kGrantedKeys;
}

Result<void> PermissionTable::check(std::string_view key, std::string_view label,
                                    bool from_own_page) const {
  // Linear search by exact, case-sensitive match, so "plugin:window|Show" is not granted.
  const bool granted =
      std::find(kGrantedKeys.begin(), kGrantedKeys.end(), key) != kGrantedKeys.end();
  // When own_pages_only is off, pages from any origin pass this condition.
  const bool context_ok = from_own_page || !grant_.own_pages_only;
  // An empty pattern list matches no label, and then every key is refused.
  const bool window_ok = std::any_of(grant_.window_patterns.begin(), grant_.window_patterns.end(),
                                     [&](const std::string& p) { return glob_matches(p, label); });
  // All three conditions must hold, and the error does not say which one failed.
  if (granted && context_ok && window_ok) return {};
  return fail(AppError::other(fmt::format("Command {} not allowed by ACL", key)));
}

const PermissionTable& permission_table() {
  // One table for the process, built on first use and shared by every caller.
  static const PermissionTable table;
  return table;
}

// fnmatch answers 0 only on a match; no match and an error both count as false.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // C strings end at a NUL byte, which would cut the label short.
  if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return false;
  }
  // Without flags "*" also matches "/" and a leading ".".
  return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

bool is_shell_command(std::string_view name) {
  // Only the prefix is checked, so any name starting with "plugin:" counts as a shell command even
  // when no such key is granted; check then refuses it.
  return name.starts_with("plugin:");
}

bool is_program_page(std::string_view page_url, std::string_view origin) {
  // An empty origin never matches, so with no known origin no page counts as the program's own.
  if (origin.empty() || !page_url.starts_with(origin)) return false;
  const std::string_view rest = page_url.substr(origin.size());
  // "sorv://localhost.evil" or "http://127.0.0.1:80801" must not pass for the origin.
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

Result<PageCall> check_page_call(std::string_view name, std::string_view label,
                                 std::string_view page_url, std::string_view page_origin) {
  // Computed once and used on both paths. For shell commands it feeds only the context condition;
  // for program commands it is the only condition.
  const bool own_page = is_program_page(page_url, page_origin);
  if (is_shell_command(name)) {
    auto allowed = permission_table().check(name, label, own_page);
    if (!allowed) return fail(allowed.error());
    return PageCall::ShellService;
  }
  // Program commands never consult the granted list or the window patterns, and the label plays no
  // part.
  if (!own_page) return fail(AppError::other(fmt::format("Command {} not allowed by ACL", name)));
  return PageCall::ProgramCommand;
}

}  // namespace sorv_lib::window
