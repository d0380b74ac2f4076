#include "platform/linux/desktop/desktop_changes.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

namespace sorv_lib::platform {

DesktopChanges::~DesktopChanges() {
  if (root_) gdk_window_remove_filter(root_, &DesktopChanges::on_root_event, this);
}

void DesktopChanges::follow(std::function<void()> changed) {
  changed_ = std::move(changed);
  if (root_) return;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  root_ = gdk_get_default_root_window();
  const Window root = GDK_WINDOW_XID(root_);
  workarea_ = XInternAtom(x, "_NET_WORKAREA", False);
  current_desktop_ = XInternAtom(x, "_NET_CURRENT_DESKTOP", False);
  // The root window's properties, added to what GDK already asked of it (a second XSelectInput
  // of the same connection replaces the first).
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x, root, &attributes)) {
    XSelectInput(x, root, attributes.your_event_mask | PropertyChangeMask);
  }
  // RandR's notices, with what GDK selects for its own monitor list (the same rule applies).
  int error_base = 0;
  if (XRRQueryExtension(x, &randr_event_base_, &error_base)) {
    XRRSelectInput(x, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                       RROutputPropertyNotifyMask);
  } else {
    randr_event_base_ = -1;
  }
  gdk_window_add_filter(root_, &DesktopChanges::on_root_event, this);
}

GdkFilterReturn DesktopChanges::on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<DesktopChanges*>(data);
  const auto* event = static_cast<const XEvent*>(xevent);
  bool changed = false;
  if (event->type == PropertyNotify) {
    const Atom atom = event->xproperty.atom;
    changed = atom == self->workarea_ || atom == self->current_desktop_;
  } else if (self->randr_event_base_ >= 0) {
    changed = event->type == self->randr_event_base_ + RRScreenChangeNotify ||
              event->type == self->randr_event_base_ + RRNotify;
  }
  if (changed && self->changed_) self->changed_();
  return GDK_FILTER_CONTINUE;  // GDK goes on with its own handling
}

}  // namespace sorv_lib::platform
