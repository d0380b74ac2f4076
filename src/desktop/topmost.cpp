/*
 * Re-asserts the keep-above state of one native window; a missing or zero handle and a failed
 * request only log a warning naming the window's label.
 */
#include "desktop/topmost.h"

#include <spdlog/spdlog.h>

namespace sorv_lib::desktop {

void reassert_topmost(platform::DesktopWindows& windows, std::optional<platform::WindowId> window,
                      std::string_view label) {
  if (!window || *window == 0) {
    spdlog::warn("{}: no X window, cannot re-assert topmost", label);
    return;
  }
  if (auto kept = windows.keep_above(*window); !kept) {
    spdlog::warn("{}: raising with _NET_WM_STATE_ABOVE failed: {}", label, kept.error().text());
  }
}

}  // namespace sorv_lib::desktop
