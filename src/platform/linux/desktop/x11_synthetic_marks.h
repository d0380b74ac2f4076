// This program's own synthetic key events, told apart from everyone else's on X11, where every
// XTest event comes from the same device whichever client sent it (the user's remote-desktop or
// keyboard-sharing tool, an on-screen keyboard, a test driver).
//
// Each hook that watches keys has a mark window of its own. The XTest sender wraps every batch
// of events it sends in a mark: with the server grabbed, so that no other client's request can
// come in between, it sets a property on every mark window, sends its events, deletes the
// property and lets the server go. The server reports the property changes and the key events
// to the hook in the order it handled them, so the events of an XTEST device that arrive between
// the two notices are exactly ours. No time window is involved.
//
// The list of mark windows is process-wide and thread-safe. A MarkWindow belongs to the thread
// of its hook's connection; a MarkedBatch to the thread of the sender's.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace sorv_lib::platform::x11 {

// A hook's window that receives the marks, on the hook's own connection; listed while it lives.
class MarkWindow {
 public:
  explicit MarkWindow(Display* display);
  ~MarkWindow();
  MarkWindow(const MarkWindow&) = delete;
  MarkWindow& operator=(const MarkWindow&) = delete;

  // Takes a mark notice (true: the event was one and is used up); the state follows it.
  bool take(const XEvent& event);
  // Whether a batch of ours is being delivered now.
  bool inside_batch() const { return inside_; }

 private:
  Display* display_;
  Window window_ = 0;
  Atom mark_ = None;
  bool inside_ = false;
};

// One batch of our synthetic events on the sender's connection: the server grabbed and every
// listed mark window marked from construction, the mark removed, the server let go and the
// connection flushed at destruction. Send only events in between: no waits, no round trips to
// other clients. (A hook that ends meanwhile takes its window along: the error that leaves in
// the log is all it costs.)
class MarkedBatch {
 public:
  explicit MarkedBatch(Display* display);
  ~MarkedBatch();
  MarkedBatch(const MarkedBatch&) = delete;
  MarkedBatch& operator=(const MarkedBatch&) = delete;

 private:
  Display* display_;
  std::vector<Window> windows_;  // marked
};

}  // namespace sorv_lib::platform::x11
