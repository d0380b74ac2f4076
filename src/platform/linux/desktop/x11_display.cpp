#include "platform/linux/desktop/x11_display.h"

#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

namespace sorv_lib::platform::x11 {

namespace {

struct OwnConnection {
  std::string purpose;
  bool trapping = false;
  int first_error = 0;
};

// Recursive: an error raised while a connection closes reaches the handler on the same thread.
std::recursive_mutex g_mutex;
std::map<Display*, OwnConnection> g_connections;
XErrorHandler g_previous = nullptr;

int on_x_error(Display* display, XErrorEvent* event);

// A round trip that settles the errors of every request sent so far, unless the server has
// answered them all already: the last request sent had its reply read, and the server answers
// in order, so any error of an earlier one has reached the handler before it. (The traps of
// a query that ends with a reply then cost no trip of their own.)
void sync_unless_answered(Display* display) {
  XLockDisplay(display);
  const bool answered = LastKnownRequestProcessed(display) + 1 == NextRequest(display);
  XUnlockDisplay(display);
  if (!answered) XSync(display, False);
}

// Puts our handler on top and remembers the one it replaces. Called under g_mutex.
void install_handler_locked() {
  XErrorHandler replaced = XSetErrorHandler(on_x_error);
  if (replaced != on_x_error) g_previous = replaced;
}

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto own = g_connections.find(display);
    if (own != g_connections.end()) {
      if (own->second.trapping) {
        if (own->second.first_error == 0) own->second.first_error = event->error_code;
      } else {
        spdlog::warn("x11 {}: unexpected error {} (request {}.{})", own->second.purpose,
                     static_cast<int>(event->error_code), static_cast<int>(event->request_code),
                     static_cast<int>(event->minor_code));
      }
      return 0;
    }
    previous = g_previous;
  }
  return previous ? previous(display, event) : 0;
}

}  // namespace

Result<OwnDisplay> OwnDisplay::open(std::string purpose) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail(AppError::other("cannot open the X display"));
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_connections[display] = OwnConnection{std::move(purpose)};
  install_handler_locked();
  return OwnDisplay(display);
}

OwnDisplay::OwnDisplay(OwnDisplay&& other) noexcept : display_(other.display_) {
  other.display_ = nullptr;
}

OwnDisplay& OwnDisplay::operator=(OwnDisplay&& other) noexcept {
  if (this != &other) {
    this->~OwnDisplay();
    display_ = other.display_;
    other.display_ = nullptr;
  }
  return *this;
}

OwnDisplay::~OwnDisplay() {
  if (!display_) return;
  // Under the lock, so that no new connection at the same address is registered between the
  // close and the erase.
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  XCloseDisplay(display_);
  g_connections.erase(display_);
  display_ = nullptr;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  sync_unless_answered(display_);  // errors of earlier requests are not this trap's
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  install_handler_locked();
  auto& own = g_connections[display_];
  own.trapping = true;
  own.first_error = 0;
}

ErrorTrap::~ErrorTrap() {
  sync_unless_answered(display_);
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  auto own = g_connections.find(display_);
  if (own != g_connections.end()) {
    own->second.trapping = false;
    own->second.first_error = 0;
  }
}

int ErrorTrap::sync() {
  sync_unless_answered(display_);
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  auto own = g_connections.find(display_);
  if (own == g_connections.end()) return 0;
  return std::exchange(own->second.first_error, 0);
}

std::string error_text(Display* display, int code) {
  char buffer[256] = {};
  XGetErrorText(display, code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace sorv_lib::platform::x11
