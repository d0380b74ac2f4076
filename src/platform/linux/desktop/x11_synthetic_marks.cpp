#include "platform/linux/desktop/x11_synthetic_marks.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace sorv_lib::platform::x11 {

namespace {

constexpr const char* kMarkProperty = "_SORV_SYNTHETIC_INPUT";

std::mutex g_windows_mutex;
std::vector<Window> g_windows;  // the mark windows of the running hooks

}  // namespace

MarkWindow::MarkWindow(Display* display) : display_(display) {
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display_, window_, PropertyChangeMask);
  mark_ = XInternAtom(display_, kMarkProperty, False);
  XSync(display_, False);  // the window exists before any sender may mark it
  std::lock_guard lock(g_windows_mutex);
  g_windows.push_back(window_);
}

MarkWindow::~MarkWindow() {
  {
    std::lock_guard lock(g_windows_mutex);
    std::erase(g_windows, window_);
  }
  XDestroyWindow(display_, window_);
  XFlush(display_);
}

bool MarkWindow::take(const XEvent& event) {
  if (event.type != PropertyNotify || event.xproperty.window != window_ ||
      event.xproperty.atom != mark_) {
    return false;
  }
  inside_ = event.xproperty.state == PropertyNewValue;
  return true;
}

MarkedBatch::MarkedBatch(Display* display) : display_(display) {
  {
    std::lock_guard lock(g_windows_mutex);
    windows_ = g_windows;
  }
  if (windows_.empty()) return;  // nobody watches: nothing to tell apart
  XGrabServer(display_);
  const Atom mark = XInternAtom(display_, kMarkProperty, False);
  const long on = 1;
  for (Window window : windows_) {
    XChangeProperty(display_, window, mark, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&on), 1);
  }
}

MarkedBatch::~MarkedBatch() {
  if (!windows_.empty()) {
    const Atom mark = XInternAtom(display_, kMarkProperty, False);
    for (Window window : windows_) XDeleteProperty(display_, window, mark);
    XUngrabServer(display_);
  }
  XFlush(display_);
}

}  // namespace sorv_lib::platform::x11
