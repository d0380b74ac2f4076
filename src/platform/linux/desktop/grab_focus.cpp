#include "platform/linux/desktop/grab_focus.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <set>

// Last: Xlib's macros (None, Bool, Status) clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace sorv_lib::platform {

namespace {

struct FocusFilter {
  int xi_opcode = -1;
  // Windows whose focus went to a grab and has not come back yet.
  std::set<Window> lent;
};

// X reports grab changes as core events and, to clients of XInput 2 (GDK), as XI2 events with
// the same modes plus the passive-grab ones.
bool grab_mode(int mode) {
  return mode == NotifyGrab || mode == NotifyUngrab || mode == XINotifyPassiveGrab ||
         mode == XINotifyPassiveUngrab;
}

GdkFilterReturn on_x_event(GdkXEvent* raw, GdkEvent*, gpointer data) {
  auto* filter = static_cast<FocusFilter*>(data);
  auto* event = static_cast<XEvent*>(raw);
  bool focus_in = false;
  Window window = 0;
  int* mode = nullptr;
  if (event->type == FocusIn || event->type == FocusOut) {
    focus_in = event->type == FocusIn;
    window = event->xfocus.window;
    mode = &event->xfocus.mode;
  } else if (event->type == GenericEvent && event->xcookie.extension == filter->xi_opcode &&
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
    filter->lent.insert(window);
    return GDK_FILTER_REMOVE;
  }
  if (focus_in && grab_mode(*mode) && filter->lent.erase(window) > 0) {  // and came back
    return GDK_FILTER_REMOVE;
  }
  if (!focus_in && *mode == NotifyWhileGrabbed && filter->lent.erase(window) > 0) {
    // The focus moved elsewhere during the grab: what GDK would have heard at its start.
    *mode = NotifyNormal;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void ignore_grab_focus_changes() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  static FocusFilter filter;  // lives as long as the display's filter list
  int event_base = 0;
  int error_base = 0;
  if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XInputExtension", &filter.xi_opcode,
                       &event_base, &error_base)) {
    filter.xi_opcode = -1;
  }
  gdk_window_add_filter(nullptr, &on_x_event, &filter);
}

}  // namespace sorv_lib::platform
