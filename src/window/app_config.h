// The application context: everything the desktop shell needs to know about this program
// (identity, the two windows and their pages, the content-security policy, tray and window
// images, the updater's configuration, the embedded pages and the window permissions).
// Built once at start-up, read-only afterwards; the GTK host and the page test harness read
// the same record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "window/assets.h"
#include "window/csp.h"
#include "window/permissions.h"

namespace sorv_lib::window {

// Where the shell serves the pages ("'self'" of the policy) and the http form of the command
// channel's origin that the policy admits.
inline constexpr std::string_view kPageScheme = "sorv";
inline constexpr std::string_view kPageOrigin = "sorv://localhost";
inline constexpr std::string_view kCommandChannelOrigin = "http://ipc.localhost";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kBarWindowLabel = "sorv-bar";

struct LogicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  int x = 0;
  int y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// One window the shell creates at start. Sizes and positions are logical pixels.
struct WindowConfig {
  std::string label;
  std::string page;  // under the page origin
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool centered = false;  // else at `position`
  std::optional<LogicalPosition> position;
  bool create_at_start = true;
  bool visible = true;
  bool focus = true;      // takes the keyboard focus at creation
  bool focusable = true;  // can take it later
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;   // frame and title bar
  bool transparent = false;  // window and web view
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool drag_drop_enabled = true;  // dropped files handled by the shell
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

struct TrayIconConfig {
  std::string id;
  std::string image_path;  // of the icon set
};

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the core library's short name
};

struct GeneratedContext {
  // Configuration.
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // "main" first, then "sorv-bar"
  ContentSecurityPolicy security;
  bool freeze_prototype = false;
  TrayIconConfig tray_icon;
  std::vector<std::string> bundle_icons;
  nlohmann::ordered_json plugins;  // {"updater": {...}}
  // The pages and their script hashes.
  const AssetTable* assets = nullptr;
  RgbaImage default_window_icon;  // 32 x 32, both windows
  RgbaImage tray_image;           // 512 x 512
  PackageInfo package;
  const PermissionTable* permissions = nullptr;

  const WindowConfig* window(std::string_view label) const;
};

// The record of this build. Reads no file and no setting; cannot fail.
GeneratedContext build_app_context();

// The updater's configuration: endpoints, signing key and the installer mode.
nlohmann::ordered_json updater_config();

}  // namespace sorv_lib::window
