// The foreground window of the X session through EWMH: _NET_ACTIVE_WINDOW, the window's
// title, class, type and process (_NET_WM_PID, else the X resource extension), and the
// program's executable from /proc.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ground/text.h"
#include "platform/desktop_windows.h"
#include "platform/linux/desktop/x11_display.h"
#include "platform/linux/linux_programs.h"

namespace sorv_lib::platform {

namespace {

// The lower-cased file name of a process's executable; empty when it cannot be read.
std::string exe_of_pid(int pid) {
  if (pid <= 0) return {};
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  std::string name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return unicode_lowercase(name);
}

class X11DesktopWindows final : public DesktopWindows {
 public:
  WindowId foreground_window() override {
    std::lock_guard lock(mutex_);
    if (!open()) return 0;
    x11::ErrorTrap trap(display_);
    auto active = window_property(DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"));
    // A window manager may leave a closed window named as active (openbox does when the last
    // window goes): that is no foreground window, whatever the input focus is parked on.
    if (active) {
      XWindowAttributes attributes{};
      const bool alive = XGetWindowAttributes(display_, *active, &attributes) != 0;
      return trap.sync() == 0 && alive ? *active : 0;
    }
    // Without a window manager: the top-level window that holds the input focus.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    return top_level(focus);
  }

  WindowFacts window_facts(WindowId window) override {
    WindowFacts facts;
    if (window == 0) return facts;
    std::lock_guard lock(mutex_);
    if (!open()) return facts;
    x11::ErrorTrap trap(display_);
    const Window w = static_cast<Window>(window);
    facts.title = utf8_fit_utf16(title(w), 256);
    std::string instance;
    std::string klass;
    XClassHint hint{};
    if (XGetClassHint(display_, w, &hint)) {
      if (hint.res_name) instance = hint.res_name;
      if (hint.res_class) klass = hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    facts.class_name = utf8_fit_utf16(klass, 128);
    facts.pid = pid_of(w);
    facts.exe = exe_of_pid(facts.pid);
    facts.shell = is_shell_type(w);
    if (trap.sync() != 0) return WindowFacts{};  // the window went away meanwhile
    LinuxProgram program =
        linux_program(facts.exe, unicode_lowercase(klass), unicode_lowercase(instance));
    if (program.known_as != facts.exe) facts.known_as = std::move(program.known_as);
    facts.paste_keys = program.paste_keys;
    return facts;
  }

  std::optional<std::string> title_if_foreground(WindowId window) override {
    if (window == 0) return std::nullopt;
    {
      std::lock_guard lock(mutex_);
      if (!open()) return std::nullopt;
      x11::ErrorTrap trap(display_);
      const auto active = window_property(DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"));
      if (active) {
        if (*active != window) return std::nullopt;
        // A window gone meanwhile fails the read: no separate check that it lives.
        std::string text = utf8_fit_utf16(title(static_cast<Window>(window)), 256);
        if (trap.sync() != 0) return std::nullopt;
        return text;
      }
    }
    // Without a window manager: the input focus tells, as for foreground_window.
    if (foreground_window() != window) return std::nullopt;
    return window_facts(window).title;
  }

  // Input synthesised through XTest reaches every client of the session whatever user runs
  // it: no target is out of reach.
  bool is_target_elevated() override { return false; }

  Result<void> keep_above(WindowId window) override {
    std::lock_guard lock(mutex_);
    if (!open()) return fail(AppError::other("no X display"));
    x11::ErrorTrap trap(display_);
    const Window w = static_cast<Window>(window);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = atom("_NET_WM_STATE");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // _NET_WM_STATE_ADD
    event.xclient.data.l[1] = static_cast<long>(atom("_NET_WM_STATE_ABOVE"));
    event.xclient.data.l[3] = 1;  // from a normal application
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XRaiseWindow(display_, w);
    if (int code = trap.sync()) return fail(AppError::other(x11::error_text(display_, code)));
    return {};
  }

 private:
  bool open() {
    display_ = connection_.open([this](Display* display) {
      int event_base = 0;
      int error_base = 0;
      has_xres_ = XResQueryExtension(display, &event_base, &error_base);
      return true;
    });
    return display_ != nullptr;
  }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // The items of a 32-bit property of the given type (at most `most`); empty when absent.
  std::vector<unsigned long> items(Window w, Atom property, Atom type, long most) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(display_, w, property, 0, most, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
      const auto* values = reinterpret_cast<unsigned long*>(data);  // Xlib hands out longs
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }

  // A property holding one window; none when absent or 0.
  std::optional<Window> window_property(Window w, Atom property) {
    const auto values = items(w, property, XA_WINDOW, 1);
    if (values.empty() || values[0] == 0) return std::nullopt;
    return static_cast<Window>(values[0]);
  }

  Window top_level(Window w) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    while (XQueryTree(display_, w, &root, &parent, &children, &n)) {
      if (children) XFree(children);
      children = nullptr;
      if (parent == root || parent == 0) return w;
      w = parent;
    }
    return w;
  }

  std::string title(Window w) {
    std::string out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, atom("_NET_WM_NAME"), 0, 4096, False, atom("UTF8_STRING"),
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 8) {
      out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    if (!out.empty()) return utf8_lossy(out);
    XTextProperty property{};
    if (XGetWMName(display_, w, &property) && property.value) {
      char** list = nullptr;
      int n = 0;
      if (Xutf8TextPropertyToTextList(display_, &property, &list, &n) >= Success && list && n > 0) {
        out = list[0];
      }
      if (list) XFreeStringList(list);
      XFree(property.value);
    }
    return utf8_lossy(out);
  }

  int pid_of(Window w) {
    const auto pids = items(w, atom("_NET_WM_PID"), XA_CARDINAL, 1);
    int pid = pids.empty() ? 0 : static_cast<int>(pids[0]);
    if (pid > 0 || !has_xres_) return pid;
    // The server knows the process of a local client.
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display_, 1, &spec, &n, &values) == Success) {
      for (long i = 0; i < n; ++i) {
        if (XResGetClientPid(&values[i]) > 0) pid = XResGetClientPid(&values[i]);
      }
      XResClientIdsDestroy(n, values);
    }
    return pid;
  }

  // The desktop background and panels (docks) are shell surfaces.
  bool is_shell_type(Window w) {
    const Atom desktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    const Atom dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    for (unsigned long type : items(w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 16)) {
      if (type == desktop || type == dock) return true;
    }
    return false;
  }

  std::mutex mutex_;
  x11::LazyDisplay connection_{"windows"};
  Display* display_ = nullptr;
  bool has_xres_ = false;
};

}  // namespace

std::shared_ptr<DesktopWindows> make_x11_desktop_windows() {
  return std::make_shared<X11DesktopWindows>();
}

}  // namespace sorv_lib::platform
