/*
 * Installs one Xlib error handler, at the first registration, and routes each error by its
 * display. Errors on a registered display are recorded as the first code while an X11ErrorTrap is
 * set and are otherwise dropped. Errors on other displays go to the handler that was in place
 * before. Traps sync the connection before they arm, so earlier requests' errors do not land in
 * them. All state sits in a heap map guarded by one mutex.
 */
#include "platform/linux/x11_errors.h"

#include <map>
#include <mutex>

namespace sorv_lib::platform {

namespace {

struct DisplayErrors {
  bool trapping = false;
  int first_error = 0;
};

std::mutex g_mutex;
std::map<Display*, DisplayErrors>* g_displays = nullptr;  // guarded by g_mutex
XErrorHandler g_previous = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_mutex);
    auto it = g_displays->find(display);
    if (it != g_displays->end()) {
      // Only the first error counts, so later codes during the same trap do not overwrite it.
      if (it->second.trapping && it->second.first_error == 0) {
        it->second.first_error = event->error_code;
      }
      // Errors on registered displays never reach the previous handler, whose default would end
      // the process.
      return 0;
    }
  }
  return g_previous ? g_previous(display, event) : 0;
}

}  // namespace

void x11_register_display(Display* display) {
  std::lock_guard lock(g_mutex);
  if (!g_displays) {
    g_displays = new std::map<Display*, DisplayErrors>();
    g_previous = XSetErrorHandler(on_x_error);
  }
  (*g_displays)[display] = {};
}

void x11_unregister_display(Display* display) {
  std::lock_guard lock(g_mutex);
  if (g_displays) g_displays->erase(display);
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
  XSync(display_, False);  // errors of earlier requests are not this trap's
  std::lock_guard lock(g_mutex);
  auto& entry = (*g_displays)[display_];
  entry.trapping = true;
  entry.first_error = 0;
}

X11ErrorTrap::~X11ErrorTrap() {
  XSync(display_, False);
  std::lock_guard lock(g_mutex);
  auto& entry = (*g_displays)[display_];
  entry.trapping = false;
  entry.first_error = 0;
}

int X11ErrorTrap::sync() {
  XSync(display_, False);
  std::lock_guard lock(g_mutex);
  return (*g_displays)[display_].first_error;
}

std::string X11ErrorTrap::describe(int code) const {
  char text[256] = {};
  XGetErrorText(display_, code, text, sizeof text);
  return text;
}

}  // namespace sorv_lib::platform
