#include "platform/linux/desktop/x11_monitors.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace sorv_lib::platform::x11 {

namespace {

// The root window's CARDINAL array property, or nothing.
std::vector<long> cardinals(Display* display, Window root, const char* name) {
  Atom property = XInternAtom(display, name, True);
  if (property == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, root, property, 0, 1024, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) != Success) {
    return {};
  }
  std::vector<long> values;
  if (data && type == XA_CARDINAL && format == 32) {
    const long* longs = reinterpret_cast<const long*>(data);
    values.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return values;
}

// The work area of the current desktop (else the first one).
std::optional<Rect> ewmh_work_area(Display* display, Window root) {
  const auto areas = cardinals(display, root, "_NET_WORKAREA");
  if (areas.size() < 4) return std::nullopt;
  std::size_t desktop = 0;
  if (auto current = cardinals(display, root, "_NET_CURRENT_DESKTOP"); !current.empty()) {
    desktop = static_cast<std::size_t>(current[0]);
  }
  if ((desktop + 1) * 4 > areas.size()) desktop = 0;
  const long* a = &areas[desktop * 4];
  return Rect{static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[2]),
              static_cast<int>(a[3])};
}

}  // namespace

Rect work_area_within(const Rect& monitor, const std::optional<Rect>& work) {
  if (!work) return monitor;
  const int left = std::max(monitor.x, work->x);
  const int top = std::max(monitor.y, work->y);
  const int right = std::min(monitor.x + monitor.width, work->x + work->width);
  const int bottom = std::min(monitor.y + monitor.height, work->y + work->height);
  if (right <= left || bottom <= top) return monitor;
  return {left, top, right - left, bottom - top};
}

Result<std::vector<Monitor>> randr_monitors(Display* display, double scale,
                                            std::optional<std::size_t>* primary_index) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    return fail(AppError::other("the X server has no RandR 1.5"));
  }
  const Window root = DefaultRootWindow(display);
  int count = 0;
  XRRMonitorInfo* infos = XRRGetMonitors(display, root, True, &count);
  if (!infos && count != 0) return fail(AppError::other("RandR monitor query failed"));
  const auto work = ewmh_work_area(display, root);
  std::vector<Monitor> monitors;
  if (primary_index) primary_index->reset();
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& info = infos[i];
    Monitor m;
    if (char* name = info.name != None ? XGetAtomName(display, info.name) : nullptr) {
      m.name = name;
      XFree(name);
    }
    m.x = info.x;
    m.y = info.y;
    m.width = info.width;
    m.height = info.height;
    const Rect area = work_area_within({m.x, m.y, m.width, m.height}, work);
    m.work_x = area.x;
    m.work_y = area.y;
    m.work_width = area.width;
    m.work_height = area.height;
    m.scale = scale;
    if (info.primary && primary_index && !*primary_index) *primary_index = monitors.size();
    monitors.push_back(std::move(m));
  }
  if (infos) XRRFreeMonitors(infos);
  return monitors;
}

}  // namespace sorv_lib::platform::x11
