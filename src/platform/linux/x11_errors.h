// X protocol errors on our own display connections. Xlib reports errors through one
// process-wide handler whose default ends the process; GDK puts its own in place for its
// display. This installs, once, a handler that keeps the errors of the connections we
// register (recorded for a trap, else dropped) and hands every other error to the handler
// that was there before. Any thread.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace sorv_lib::platform {

// Errors on `display` no longer end the process; call before its first request.
void x11_register_display(Display* display);
// Call before XCloseDisplay.
void x11_unregister_display(Display* display);

// Catches the errors that requests on a registered display cause while it lives. One trap
// per display at a time (the display's owner thread holds it).
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits for the server to answer every request sent so far; the first error code since
  // the trap was set (0: none).
  int sync();
  // The error's text from the server's error database, e.g. "BadWindow (invalid Window
  // parameter)".
  std::string describe(int code) const;

 private:
  Display* display_;
};

}  // namespace sorv_lib::platform
