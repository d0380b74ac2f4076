// The monitors of an X screen as RandR 1.5 lists them (XRRGetMonitors: active monitors, with
// or without outputs, so also those made with `xrandr --setmonitor`), each with its work
// area: the EWMH work area of the current desktop (_NET_WORKAREA) cut down to the monitor.
// Call on the thread that owns `display`.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "ground/error.h"
#include "platform/app_shell.h"

namespace sorv_lib::platform::x11 {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The monitors of the default screen in RandR's order, the primary one flagged through
// `primary_index`; all in physical pixels with the given scale factor.
Result<std::vector<Monitor>> randr_monitors(Display* display, double scale,
                                            std::optional<std::size_t>* primary_index = nullptr);

// The work area of a monitor: `work` cut down to the monitor, or the whole monitor when the
// two do not overlap or there is no work area.
Rect work_area_within(const Rect& monitor, const std::optional<Rect>& work);

}  // namespace sorv_lib::platform::x11
