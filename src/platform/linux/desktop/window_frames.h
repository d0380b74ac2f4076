// The shell's windows' frames (visibility, outer position and size) as last read, for checks
// made several times a second from other threads (the bars' hover). A frame is read on the
// loop thread once and kept until GTK tells of a change to its window (shown, hidden, mapped,
// unmapped, configured, its frame extents or scale changed); reading it again costs a trip to
// the loop and several X round trips, keeping it costs nothing.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_shell.h"

namespace sorv_lib::platform {

// The window's frame as the window system has it now, in physical pixels (`scale` physical
// pixels per GTK pixel). Loop thread only.
WindowFrame read_window_frame(GtkWidget* window, int scale);

class WindowFrames {
 public:
  WindowFrames() = default;
  WindowFrames(const WindowFrames&) = delete;
  WindowFrames& operator=(const WindowFrames&) = delete;

  // `changed(label)` runs (on the loop thread) each time the window of `label` changes or goes.
  // Set before the first window is followed.
  void on_change(std::function<void(const std::string& label)> changed) {
    changed_ = std::move(changed);
  }
  // Follows the window of `label` from now until it is destroyed. Loop thread; the window
  // must not outlive this.
  void watch(const std::string& label, GtkWidget* window);
  // The frame of `label` must be read again (its window was changed). Loop thread.
  void forget(const std::string& label);
  // The window of `label` is gone. Loop thread.
  void drop(const std::string& label);
  // Keeps the frame just read for `label` (while the window is still followed). Loop thread.
  void keep(const std::string& label, const WindowFrame& frame);
  // The followed windows whose label begins with `prefix`, in label order, each with its kept
  // frame or none when it must be read again. Any thread.
  std::vector<std::pair<std::string, std::optional<WindowFrame>>> kept(
      std::string_view prefix) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<WindowFrame>, std::less<>> frames_;
  std::function<void(const std::string& label)> changed_;  // loop thread
};

}  // namespace sorv_lib::platform
