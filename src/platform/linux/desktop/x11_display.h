// A small shared helper of the X11 modules of this folder: an Xlib connection of our own and
// the trapping of its protocol errors.
//
// Xlib has one error handler per process. The first OwnDisplay installs ours and keeps the one
// it replaced (GDK's when GTK runs, else Xlib's default), and each ErrorTrap puts ours back on
// top if someone installed another since. Errors on one of our own connections go to the
// trap watching it, or to the log when none does, and never end the process; errors on every
// other connection (GDK's) are passed on to the handler that was there before.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <utility>

#include "ground/error.h"

namespace sorv_lib::platform::x11 {

// One connection to the X server named by $DISPLAY, closed by the destructor. Not shared
// between threads without a lock of the owner's.
class OwnDisplay {
 public:
  // `purpose` names the connection in log lines ("shortcuts", "modhook").
  static Result<OwnDisplay> open(std::string purpose);
  OwnDisplay(OwnDisplay&& other) noexcept;
  OwnDisplay& operator=(OwnDisplay&& other) noexcept;
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;
  ~OwnDisplay();

  Display* get() const { return display_; }

 private:
  explicit OwnDisplay(Display* display) : display_(display) {}
  Display* display_ = nullptr;
};

// A connection of our own opened on first use. A failed open, or one its check refused, is
// not tried again: a session without X (or without the extension) stays without it.
class LazyDisplay {
 public:
  explicit LazyDisplay(std::string purpose) : purpose_(std::move(purpose)) {}

  // The display, opened on the first call; `accept(display)` runs once on the fresh connection
  // (probing what the owner needs of the server) and keeps it only when it answers true. Null
  // without a connection.
  template <typename Accept>
  Display* open(Accept&& accept) {
    if (connection_) return connection_->get();
    if (tried_) return nullptr;
    tried_ = true;
    auto connection = OwnDisplay::open(purpose_);
    if (!connection || !accept(connection->get())) return nullptr;
    connection_ = std::move(*connection);
    return connection_->get();
  }

 private:
  std::string purpose_;
  std::optional<OwnDisplay> connection_;
  bool tried_ = false;
};

// Collects the protocol errors of one of our connections while it lives.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to answer every request sent so far (XSync, when some are still
  // unanswered) and returns the error code of the first error since the trap began or since
  // the last call; 0 when none.
  int sync();

 private:
  Display* display_;
};

// The text of an X error code, e.g. "BadAccess (attempt to access private resource denied)".
std::string error_text(Display* display, int code);

}  // namespace sorv_lib::platform::x11
