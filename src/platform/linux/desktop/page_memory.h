// The free memory the pages' web process keeps in its C allocator, handed back to the system
// when the pages are at rest. Our module in that process (web_extension/) calls malloc_trim
// when the shell tells it to; this side loads the module only from a folder that nobody but
// the program's user (or root) can write, and picks the moments: a while after the pages last
// changed (a take ended, a window was hidden, a view asked for its data, start-up), never
// while a take runs, and never while nothing changes.
#pragma once

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace sorv_lib::platform {

enum class ExtensionFolderState { Usable, Missing, Unsafe };
struct ExtensionFolderCheck {
  ExtensionFolderState state = ExtensionFolderState::Missing;
  std::string reason;  // why it is missing or unsafe, naming the path
};

// Whether WebKit may load the modules of `folder` into the pages' process. WebKit loads every
// module it finds there, and a module is code run in that process: the folder and everything
// in it must belong to `user` or to root, be a folder and plain files (no links) and be
// writable by nobody else. Missing: the folder, or `module` in it, does not exist.
ExtensionFolderCheck check_extension_folder(const std::filesystem::path& folder,
                                            const std::string& module, uid_t user);

// Decides when the pages' process trims: `quiet` after the last change of the pages while no
// take runs. Every call is given the time it is made; no clock of its own.
class TrimSchedule {
 public:
  explicit TrimSchedule(std::chrono::milliseconds quiet) : quiet_(quiet) {}
  // The take state the pages show: "idle", or one of a take's ("recording", "transcribing").
  void take_state(std::string_view state, MonoTime now);
  // Anything else that changed what the pages hold: an event, a command, a window hidden.
  void pages_changed(MonoTime now);
  // When the trim is due; none while a take runs or when nothing changed since the last one.
  std::optional<MonoTime> due() const { return due_; }
  // True when the trim is due at `now`: it is to be sent, and is no longer due.
  bool fire(MonoTime now);

 private:
  std::chrono::milliseconds quiet_;
  bool take_running_ = false;
  std::optional<MonoTime> due_;
};

// The shell's side: the module folder, the quiet timer on the loop, the module's reports.
// Loop thread only.
class PageMemory {
 public:
  PageMemory() = default;
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;
  ~PageMemory();

  // Points `context` at the module folder (`folder`, else the one beside the running
  // executable) when that folder is safe; logs one line and leaves the pages' process without
  // it otherwise. Call it before any web process starts.
  void attach(WebKitWebContext* context,
              const std::optional<std::filesystem::path>& folder = std::nullopt);
  void take_state(std::string_view state);
  void pages_changed();

 private:
  void reschedule();
  static gboolean on_quiet(gpointer self);
  static gboolean on_report(WebKitWebContext* context, WebKitUserMessage* message, gpointer);

  WebKitWebContext* context_ = nullptr;  // set once the module is loaded from a safe folder
  TrimSchedule schedule_{std::chrono::seconds(5)};
  guint timer_ = 0;
};

}  // namespace sorv_lib::platform
