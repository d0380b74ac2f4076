/*
 * Builds the application's generated context: the main window and a hidden, undecorated,
 * always-on-top bar window, the updater plugin settings, the package metadata, and icons drawn in
 * code. build_app_context assembles all of these into one GeneratedContext. draw_mark rasterizes
 * the product mark twice, at 32 pixels for the default window icon and at 512 for the tray image.
 * GeneratedContext::window then looks up a window's settings by label.
 */
#include "window/app_config.h"

#include <algorithm>
#include <cmath>

#include "ground/build_config.h"

namespace sorv_lib::window {

namespace {

constexpr std::string_view kProductName = "Sorvanel";

WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.page = "index.html";
  w.title = "Sorvanel";
  w.size = {1100, 760};
  w.min_size = LogicalSize{760, 540};
  w.centered = true;
  return w;
}

// The bar window starts hidden and unfocused at the origin, with a fixed size and no decorations,
// shadow or taskbar entry.
WindowConfig bar_window() {
  WindowConfig w;
  w.label = std::string(kBarWindowLabel);
  w.page = "sorv-bar.html";
  w.title = "Sorvanel Bar";
  w.size = {320, 96};
  w.position = LogicalPosition{0, 0};
  w.visible = false;
  w.focus = false;
  w.resizable = false;
  w.decorations = false;
  w.transparent = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.shadow = false;
  return w;
}

// The product mark drawn at any size: a disc shading from violet to pink with a white
// microphone capsule, on a transparent ground.
RgbaImage draw_mark(int size) {
  RgbaImage img{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 4, 0)};
  // c is the centre of the pixel grid and r the disc's radius: for size 32, c = 15.5 and r = 16.
  const double c = (size - 1) / 2.0;
  const double r = size / 2.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double dx = x - c, dy = y - c;
      const double d = std::sqrt(dx * dx + dy * dy);
      // Coverage anti-aliases the rim. It is 1 more than a pixel inside the edge and fades
      // linearly over the last pixel, so d = 15.6 with r = 16 gives 0.4 and an alpha of 102.
      const double coverage = std::clamp(r - d, 0.0, 1.0);
      if (coverage <= 0) continue;
      // t grows along the diagonal, from 0 at the top-left towards 1 at the bottom-right, and
      // blends the two colours linearly.
      const double t = std::clamp((x + y) / (2.0 * size), 0.0, 1.0);
      double red = 0x7c + t * (0xec - 0x7c), green = 0x3a + t * (0x48 - 0x3a),
             blue = 0xed + t * (0x99 - 0xed);
      // Capsule: a vertical rounded bar in the middle third.
      const double half_w = size * 0.11, top = size * 0.24, bottom = size * 0.62;
      // Clamping y onto the bar's straight part turns the test into a distance from a vertical
      // segment, which rounds both ends with radius half_w. White capsule pixels keep the disc's
      // coverage as alpha.
      const double cy = std::clamp(static_cast<double>(y), top + half_w, bottom - half_w);
      if (std::hypot(dx, y - cy) <= half_w) red = green = blue = 255;
      auto* px = &img.rgba[(static_cast<size_t>(y) * size + x) * 4];
      px[0] = static_cast<uint8_t>(red);
      px[1] = static_cast<uint8_t>(green);
      px[2] = static_cast<uint8_t>(blue);
      px[3] = static_cast<uint8_t>(std::lround(coverage * 255));
    }
  }
  return img;
}

}  // namespace

const WindowConfig* GeneratedContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    // The first window with a matching label wins; an unknown label gives nullptr.
    if (w.label == label) return &w;
  }
  return nullptr;
}

nlohmann::ordered_json updater_config() {
  nlohmann::ordered_json updater;
  updater["endpoints"] = nlohmann::ordered_json::array(
      {std::string(build::kBackendApiOrigin) + "/updates/{{target}}-{{arch}}/{{current_version}}"});
  updater["pubkey"] = build::kUpdaterPubkey;
  updater["windows"] = {{"installMode", "passive"}};
  return updater;
}

GeneratedContext build_app_context() {
  GeneratedContext ctx{
      .product_name = std::string(kProductName),
      .version = build::kVersion,
      .identifier = build::kAppIdentifier,
      .windows = {main_window(), bar_window()},
      .security = base_policy(),
      .freeze_prototype = false,
      .tray_icon = {"main", "icons/icon.png"},
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.icns", "icons/icon.ico"},
      .plugins = {},
      .assets = &embedded_assets(),
      .default_window_icon = draw_mark(32),
      .tray_image = draw_mark(512),
      .package = {},
      .permissions = &permission_table(),
  };
  // The initializer leaves plugins empty, so the updater is the only plugin this function adds.
  ctx.plugins["updater"] = updater_config();
  ctx.package.name = std::string(kProductName);
  ctx.package.version = {build::kVersionMajor, build::kVersionMinor, build::kVersionPatch, "", ""};
  ctx.package.authors = "The Sorvanel developers";
  ctx.package.description =
      std::string(kProductName) + " - voice dictation that's faster than typing.";
  ctx.package.crate_name = "sorv";
  return ctx;
}

}  // namespace sorv_lib::window
