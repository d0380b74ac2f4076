// Keeping the always-on-top bar windows above other windows.
#pragma once

#include <optional>
#include <string_view>

#include "platform/desktop_windows.h"

namespace sorv_lib::desktop {

// Puts the window above all others again without activating it. `window` is the window's
// native handle (none when it has none yet); `label` names it in the log. Failures are
// logged, never returned.
void reassert_topmost(platform::DesktopWindows& windows, std::optional<platform::WindowId> window,
                      std::string_view label);

}  // namespace sorv_lib::desktop
