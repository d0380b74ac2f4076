// An application shell for tests: windows, tray, dialogs and exits are recorded, events are
// recorded like RecordingAppHandle's, the dialog answers at once with a scripted answer and
// loop tasks run at once on the calling thread. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/app_shell.h"
#include "platform/memory/recording_app_handle.h"

namespace sorv_lib::platform {

// A launch-at-login entry in memory, with scriptable failures.
class MemoryAutostart final : public Autostart {
 public:
  // Each call is logged before its failure flag is checked, so failed calls still appear in
  // calls().
  Result<bool> is_enabled() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("is_enabled");
    if (fail_query) return fail(AppError::io("autostart query failed"));
    return enabled;
  }
  Result<void> enable() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("enable");
    // A failed enable leaves `enabled` unchanged, and so does a failed disable.
    if (fail_enable) return fail(AppError::io("autostart enable failed"));
    enabled = true;
    return {};
  }
  Result<void> disable() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("disable");
    if (fail_disable) return fail(AppError::io("autostart disable failed"));
    enabled = false;
    return {};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Back to an empty entry with no failures and no recorded calls.
  void reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    enabled = fail_query = fail_enable = fail_disable = false;
  }

  // Set by tests before use.
  bool enabled = false;
  bool fail_query = false;
  bool fail_enable = false;
  bool fail_disable = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// One window of the memory shell.
struct MemoryWindow {
  WindowSpec spec;
  bool visible = false;
  PhysicalPoint position;
  PhysicalSize size;
  // Once a pointer zone was set: pointer input reaches the window only inside `pointer_zone`.
  bool zoned = false;
  // Empty while zoned is true means the zone was cleared, which differs from never having had one.
  std::optional<PhysicalRect> pointer_zone;
  bool focusable = true;
  // Taken from the shell's counter when the window is added, so windows added to one shell get
  // distinct ids.
  std::uint64_t native_id = 0;
};

// Keeps windows, trays, dialogs and call logs behind one mutex. Window operations go through
// window_call or window_query, which check scripted failures and then look the window up by label.
// Only window_call also logs the call and honours fail_window_calls.
class MemoryAppShell final : public AppShell {
 public:
  // Starts with the two windows the program expects: main is visible and sorv-bar is hidden. Main
  // is added first, so it takes the first native id.
  MemoryAppShell() {
    add_window({.label = "main", .page = "index.html", .title = "Sorvanel"}, true);
    add_window({.label = "sorv-bar", .page = "sorv-bar.html", .title = "Sorvanel Bar"}, false);
  }

  // Events (as RecordingAppHandle).
  void emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
    events.emit_all(event, payload);
  }
  void emit_to(const std::string& window, const std::string& event,
               const nlohmann::ordered_json& payload) override {
    events.emit_to(window, event, payload);
  }

  bool window_exists(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
  }
  Result<void> show_window(const std::string& label) override {
    return window_call("show", label, [&](MemoryWindow& w) { w.visible = true; });
  }
  Result<void> hide_window(const std::string& label) override {
    return window_call("hide", label, [&](MemoryWindow& w) { w.visible = false; });
  }
  Result<void> focus_window(const std::string& label) override {
    // Focus is recorded only after the lookup succeeds, and it does not change visibility.
    return window_call("focus", label, [&](MemoryWindow&) { focused_ = label; });
  }
  Result<void> unminimize_window(const std::string& label) override {
    // Only logged and checked for failures, since a memory window keeps no minimised state.
    return window_call("unminimize", label, [](MemoryWindow&) {});
  }

  Result<void> create_window(const WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    // Logged before any check, so a failed or duplicate create still appears in window_calls().
    window_calls_.push_back("create " + spec.label);
    // A scripted failure is checked before the duplicate test and uses up one of its counts.
    // Create and close ignore fail_window_calls.
    if (auto error = scripted_failure("create", spec.label)) return fail(AppError::other(*error));
    if (windows_.contains(spec.label)) return fail(AppError::other("window exists: " + spec.label));
    // Initial visibility comes from the spec here, unlike the constructor's fixed choices.
    add_window_locked(spec, spec.visible);
    return {};
  }
  Result<void> close_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    window_calls_.push_back("close " + label);
    if (auto error = scripted_failure("close", label)) return fail(AppError::other(*error));
    // erase returns the number of entries removed, so zero means the label was unknown.
    if (windows_.erase(label) == 0) return fail(AppError::other("no window " + label));
    return {};
  }
  // Labels come out sorted, because windows_ is a std::map.
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return labels;
  }
  Result<bool> is_window_visible(const std::string& label) override {
    // Queries skip the call log and fail_window_calls, but fail_next can still make them fail.
    return window_query<bool>("is_visible", label, [](const MemoryWindow& w) { return w.visible; });
  }
  Result<PhysicalPoint> outer_position(const std::string& label) override {
    return window_query<PhysicalPoint>("outer_position", label,
                                       [](const MemoryWindow& w) { return w.position; });
  }
  Result<void> set_outer_position(const std::string& label, PhysicalPoint position) override {
    return window_call("set_position", label, [&](MemoryWindow& w) { w.position = position; });
  }
  Result<PhysicalSize> outer_size(const std::string& label) override {
    return window_query<PhysicalSize>("outer_size", label,
                                      [](const MemoryWindow& w) { return w.size; });
  }
  Result<void> set_outer_size(const std::string& label, PhysicalSize size) override {
    return window_call("set_size", label, [&](MemoryWindow& w) { w.size = size; });
  }
  Result<WindowFrame> window_frame(const std::string& label) override {
    return window_query<WindowFrame>("window_frame", label, [](const MemoryWindow& w) {
      return WindowFrame{w.visible, w.position, w.size};
    });
  }
  Result<void> set_pointer_zone(const std::string& label,
                                std::optional<PhysicalRect> zone) override {
    return window_call("pointer_zone", label, [&](MemoryWindow& w) {
      w.zoned = true;
      w.pointer_zone = zone;
    });
  }
  void on_pointer_crossing(
      std::function<void(const std::string& label, bool inside)> crossed) override {
    std::lock_guard lock(mutex_);
    // Only one listener is kept, and a later registration replaces the earlier one.
    crossed_ = std::move(crossed);
  }
  Result<void> set_focusable(const std::string& label, bool focusable) override {
    return window_call(focusable ? "focusable on" : "focusable off", label,
                       [&](MemoryWindow& w) { w.focusable = focusable; });
  }
  std::optional<std::uint64_t> native_window_id(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // An unknown label gives no id rather than an error.
    if (it == windows_.end()) return std::nullopt;
    return it->second.native_id;
  }

  Result<std::vector<Monitor>> monitors() override {
    std::lock_guard lock(mutex_);
    if (fail_monitors) return fail(AppError::other("monitor query failed"));
    return monitors_;
  }
  // The primary monitor is simply the first one passed to set_monitors. An empty list gives none.
  std::optional<Monitor> primary_monitor() override {
    std::lock_guard lock(mutex_);
    if (monitors_.empty()) return std::nullopt;
    return monitors_.front();
  }
  // The monitor that holds the window's centre.
  std::optional<Monitor> window_monitor(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // Halves are integer division. A window at (100, 50) sized 301×200 has its centre at (250,
    // 150). Right and bottom monitor edges are exclusive, and the first match in list order wins.
    const int cx = it->second.position.x + it->second.size.width / 2;
    const int cy = it->second.position.y + it->second.size.height / 2;
    for (const auto& m : monitors_) {
      if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) return m;
    }
    // A centre outside every monitor, or an empty monitor list, gives none.
    return std::nullopt;
  }
  Result<PhysicalPoint> pointer_position() override {
    std::lock_guard lock(mutex_);
    // Until set_pointer supplies a position, the query fails.
    if (!pointer_) return fail(AppError::other("pointer query failed"));
    return *pointer_;
  }
  // A frame fails as `window_frame` of its label would.
  LabelledFrames frames_of(std::string_view prefix) override {
    std::lock_guard lock(mutex_);
    LabelledFrames frames;
    for (const auto& [label, w] : windows_) {
      // Only labels starting with the prefix are taken, in sorted order. An empty prefix takes
      // every window.
      if (!label.starts_with(prefix)) continue;
      // Checked per label, so a scripted failure spoils only that entry and uses up one count, as
      // a window_frame query would.
      if (auto error = scripted_failure("window_frame", label)) {
        frames.emplace_back(label, fail(AppError::other(*error)));
      } else {
        frames.emplace_back(label, WindowFrame{w.visible, w.position, w.size});
      }
    }
    return frames;
  }

  Result<void> create_tray(const std::string& id, const TrayMenu& menu,
                           std::function<void(const std::string&)> on_item) override {
    std::lock_guard lock(mutex_);
    if (fail_tray) return fail(AppError::other("tray icon unavailable"));
    // Creating a tray with an existing id replaces its menu and handler.
    trays_[id] = Tray{menu, std::move(on_item)};
    return {};
  }
  Result<void> set_tray_menu(const std::string& id, const TrayMenu& menu) override {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return fail(AppError::other("no tray icon " + id));
    it->second.menu = menu;
    return {};
  }
  void activate_tray_item(const std::string& id, const std::string& item) override {
    // The handler is copied out under the lock and called after release, so a handler that calls
    // back into the shell does not block on the non-recursive mutex.
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      auto it = trays_.find(id);
      if (it == trays_.end()) return;
      handler = it->second.on_item;
    }
    // An unknown id or an empty handler makes activation do nothing.
    if (handler) handler(item);
  }

  // Runs synchronously on the caller's thread, so a posted task has finished before this returns.
  void run_on_loop(std::function<void()> task) override { task(); }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    // Only recorded: the process goes on, and tests read the codes from exit_requests().
    exit_requests_.push_back(code);
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    restarts_++;
  }

  DialogAnswer message_dialog(const MessageDialog& dialog) override {
    std::lock_guard lock(mutex_);
    // Stored before the scripted answer is returned, so dialogs() lists every dialog shown
    // whatever the answer.
    dialogs_.push_back(dialog);
    return dialog_answer;
  }
  // Like the desktop's launcher, only addresses of a scheme some program handles open.
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    // Everything before the first colon is the scheme. With no colon, find gives npos and the
    // whole url is looked up. For example, "mailto:x" fails with the default set, and nothing is
    // recorded.
    const std::string scheme = url.substr(0, url.find(':'));
    if (!url_schemes.contains(scheme)) {
      return fail(AppError::other("no program handles \"" + scheme + "\" addresses"));
    }
    urls_.push_back(url);
    return {};
  }

  Result<void> set_always_on_top(const std::string& label, bool on) override {
    // Only logged and checked for failures. No always-on-top state is kept.
    return window_call(on ? "keep_above" : "no_keep_above", label, [](MemoryWindow&) {});
  }
  Result<void> request_user_attention(const std::string& label) override {
    return window_call("attention", label, [](MemoryWindow&) {});
  }

  OsInfo os_info() override { return {"linux", "linux-x86_64", "test"}; }
  Result<std::filesystem::path> app_data_dir() override {
    // data_dir starts unset, so tests that need a data folder must set it.
    if (!data_dir) return fail(AppError::other("no data folder"));
    return *data_dir;
  }
  std::optional<std::filesystem::path> current_exe() override { return exe; }
  bool is_packaged() override { return packaged; }
  Autostart* autostart() override {
    // Returns nullptr when has_autostart is false. The memory entry is a member, so its address
    // stays valid as long as the shell lives.
    if (!has_autostart) return nullptr;
    return real_autostart ? real_autostart.get() : &autostart_entry;
  }

  void manage(std::weak_ptr<void> state) override {
    std::lock_guard lock(mutex_);
    // Only a weak reference is kept, so managed() returns null once the owner drops the state.
    managed_ = std::move(state);
  }
  std::shared_ptr<void> managed() override {
    std::lock_guard lock(mutex_);
    return managed_.lock();
  }
  // The memory shell has no loop, so calling this aborts the process.
  [[noreturn]] void run_loop() override { std::abort(); }

  // What the tests look at.
  bool window_visible(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // An unknown label reads as hidden rather than failing.
    return it != windows_.end() && it->second.visible;
  }
  std::optional<MemoryWindow> window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // Returns a copy, so changing it does not affect the shell. change_window does that.
    return it->second;
  }
  std::string focused_window() const {
    std::lock_guard lock(mutex_);
    return focused_;
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  std::vector<std::string> window_calls() const {
    std::lock_guard lock(mutex_);
    return window_calls_;
  }
  void clear_window_calls() {
    std::lock_guard lock(mutex_);
    window_calls_.clear();
  }
  std::optional<TrayMenu> tray_menu(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::nullopt;
    return it->second.menu;
  }
  std::vector<int> exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
  }
  std::vector<MessageDialog> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  std::vector<std::string> opened_urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

  // Scripting.
  void remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    // Removes the window without a call-log entry and ignores an unknown label, unlike
    // close_window.
    windows_.erase(label);
  }
  // Changes a window behind the program's back (a user or the window manager moving it).
  void change_window(const std::string& label, const std::function<void(MemoryWindow&)>& change) {
    std::lock_guard lock(mutex_);
    // An unknown label is ignored. The change runs with the shell's mutex held, so it must not
    // call back into the shell.
    if (auto it = windows_.find(label); it != windows_.end()) change(it->second);
  }
  void set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
  }
  // None: the pointer query fails.
  void set_pointer(std::optional<PhysicalPoint> pointer) {
    std::lock_guard lock(mutex_);
    pointer_ = pointer;
  }
  // The pointer came into the pointer zone of window `label` (inside) or left it, as the window
  // system would tell; false when nobody listens.
  bool cross(const std::string& label, bool inside) {
    std::function<void(const std::string&, bool)> crossed;
    {
      std::lock_guard lock(mutex_);
      // Copied out under the lock and called outside it, as in activate_tray_item.
      crossed = crossed_;
    }
    if (!crossed) return false;
    crossed(label, inside);
    return true;
  }
  // The next `times` calls of `what` ("create", "show", "close", "is_visible", "window_frame",
  // "outer_position", "outer_size", "set_size", "set_position", "pointer_zone", ...) on
  // `label` fail with `error`.
  void fail_next(const std::string& what, const std::string& label, int times,
                 std::string error = "scripted failure") {
    std::lock_guard lock(mutex_);
    // Keyed by "what label", the same key scripted_failure builds. A new call replaces any counts
    // left, and times of zero or less arms nothing.
    failures_[what + " " + label] = {times, std::move(error)};
  }

  // Set by tests before use.
  RecordingAppHandle events;
  DialogAnswer dialog_answer = DialogAnswer::Ok;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> exe = std::filesystem::path("/opt/sorvanel/sorvanel");
  bool packaged = false;
  bool has_autostart = true;
  bool fail_tray = false;
  // Checked in window_call before the scripted failures and the lookup, so no fail_next count is
  // used up while it is set.
  bool fail_window_calls = false;
  bool fail_monitors = false;
  std::set<std::string> url_schemes = {"http", "https"};  // schemes with a handler
  MemoryAutostart autostart_entry;
  std::shared_ptr<Autostart> real_autostart;  // when set, served in place of the memory entry

 private:
  struct Tray {
    TrayMenu menu;
    std::function<void(const std::string&)> on_item;
  };
  struct Failure {
    int times = 0;
    std::string error;
  };

  // The locking wrapper is for the constructor. create_window already holds the mutex and calls
  // add_window_locked directly.
  void add_window(const WindowSpec& spec, bool visible) {
    std::lock_guard lock(mutex_);
    add_window_locked(spec, visible);
  }
  void add_window_locked(const WindowSpec& spec, bool visible) {
    MemoryWindow w;
    w.spec = spec;
    w.visible = visible;
    // Without a spec position, the window stays at the default-constructed point.
    if (spec.position) w.position = {spec.position->first, spec.position->second};
    w.size = {spec.width, spec.height};
    w.focusable = spec.focus;
    w.native_id = next_native_id_++;
    // Assigning by label replaces any window with the same label. create_window rules that out
    // first.
    windows_[spec.label] = w;
  }
  // The caller must hold mutex_. Each hit uses up one count, and an entry at zero stays but no
  // longer fails. For example, fail_next("show", "main", 2) fails the next two show calls on main
  // and lets the third through.
  std::optional<std::string> scripted_failure(const std::string& what, const std::string& label) {
    auto it = failures_.find(what + " " + label);
    if (it == failures_.end() || it->second.times <= 0) return std::nullopt;
    it->second.times--;
    return it->second.error;
  }

  template <typename F>
  Result<void> window_call(const char* what, const std::string& label, F&& change) {
    std::lock_guard lock(mutex_);
    // Logged even when the call then fails or the window is missing.
    window_calls_.push_back(std::string(what) + " " + label);
    if (fail_window_calls) return fail(AppError::other(std::string(what) + " failed"));
    if (auto error = scripted_failure(what, label)) return fail(AppError::other(*error));
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(AppError::other("no window " + label));
    // The change runs with the mutex held.
    change(it->second);
    return {};
  }
  template <typename T, typename F>
  Result<T> window_query(const char* what, const std::string& label, F&& read) {
    std::lock_guard lock(mutex_);
    if (auto error = scripted_failure(what, label)) return fail(AppError::other(*error));
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(AppError::other("no window " + label));
    return read(it->second);
  }

  mutable std::mutex mutex_;
  std::map<std::string, MemoryWindow> windows_;
  std::uint64_t next_native_id_ = 0x400001;
  std::string focused_;
  std::vector<std::string> window_calls_;
  std::map<std::string, Failure> failures_;
  std::vector<Monitor> monitors_;
  std::optional<PhysicalPoint> pointer_;
  std::function<void(const std::string&, bool)> crossed_;
  std::map<std::string, Tray> trays_;
  std::vector<int> exit_requests_;
  int restarts_ = 0;
  std::vector<MessageDialog> dialogs_;
  std::vector<std::string> urls_;
  std::weak_ptr<void> managed_;
};

}  // namespace sorv_lib::platform
