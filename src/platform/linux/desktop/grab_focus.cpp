#include "platform/linux/desktop/grab_focus.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <set>

// Last: Xlib's macros (None, Bool, Status) clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace sorv_lib::platform {

namespace {

// X reports grab changes as core events and, to clients of XInput 2 (GDK), as XI2 events with
// the same modes plus the passive-grab ones.
bool grab_mode(int mode) {
  return mode == NotifyGrab || mode == NotifyUngrab || mode == XINotifyPassiveGrab ||
         mode == XINotifyPassiveUngrab;
}

}  // namespace

GdkFilterReturn GrabFocusFilter::on_x_event(GdkXEvent* raw, GdkEvent*, gpointer self) {
  auto* filter = static_cast<GrabFocusFilter*>(self);
  auto* event = static_cast<XEvent*>(raw);
  bool focus_in = false;
  Window window = 0;
  int* mode = nullptr;
  if (event->type == FocusIn || event->type == FocusOut) {
    focus_in = event->type == FocusIn;
    window = event->xfocus.window;
    mode = &event->xfocus.mode;
  } else if (event->type == GenericEvent && event->xcookie.extension == filter->xi_opcode_ &&
             event->xcookie.data &&
             (event->xcookie.evtype == XI_FocusIn || event->xcookie.evtype == XI_FocusOut)) {
    auto* xi = static_cast<XIFocusInEvent*>(event->xcookie.data);
    focus_in = event->xcookie.evtype == XI_FocusIn;
    window = xi->event;
    mode = &xi->mode;
  } else {
    return GDK_FILTER_CONTINUE;
  }

  if (!focus_in && grab_mode(*mode)) {  // a grab took the keyboard: the focus stays put
    filter->lent_.insert(window);
    return GDK_FILTER_REMOVE;
  }
  if (focus_in && grab_mode(*mode) && filter->lent_.erase(window) > 0) {  // and came back
    return GDK_FILTER_REMOVE;
  }
  if (!focus_in && *mode == NotifyWhileGrabbed && filter->lent_.erase(window) > 0) {
    // The focus moved elsewhere during the grab: what GDK would have heard at its start.
    *mode = NotifyNormal;
  }
  return GDK_FILTER_CONTINUE;
}

GrabFocusFilter::GrabFocusFilter() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  int event_base = 0;
  int error_base = 0;
  if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XInputExtension", &xi_opcode_, &event_base,
                       &error_base)) {
    xi_opcode_ = -1;
  }
  gdk_window_add_filter(nullptr, &GrabFocusFilter::on_x_event, this);
  installed_ = true;
}

GrabFocusFilter::~GrabFocusFilter() {
  if (installed_) gdk_window_remove_filter(nullptr, &GrabFocusFilter::on_x_event, this);
}

}  // namespace sorv_lib::platform
