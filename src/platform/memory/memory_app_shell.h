// An application shell for tests: windows, tray, dialogs and exits are recorded, events are
// recorded like RecordingAppHandle's, the dialog answers at once with a scripted answer and
// loop tasks run at once on the calling thread. Thread-safe.
#pragma once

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
  Result<bool> is_enabled() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("is_enabled");
    if (fail_query) return fail(AppError::io("autostart query failed"));
    return enabled;
  }
  Result<void> enable() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("enable");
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

class MemoryAppShell final : public AppShell {
 public:
  MemoryAppShell() { windows_ = {{"main", true}, {"sorv-bar", false}}; }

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
    return window_call("show", label, [&](bool& visible) { visible = true; });
  }
  Result<void> hide_window(const std::string& label) override {
    return window_call("hide", label, [&](bool& visible) { visible = false; });
  }
  Result<void> focus_window(const std::string& label) override {
    return window_call("focus", label, [&](bool&) { focused_ = label; });
  }
  Result<void> unminimize_window(const std::string& label) override {
    return window_call("unminimize", label, [](bool&) {});
  }

  Result<void> create_tray(const std::string& id, const TrayMenu& menu,
                           std::function<void(const std::string&)> on_item) override {
    std::lock_guard lock(mutex_);
    if (fail_tray) return fail(AppError::other("tray icon unavailable"));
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
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      auto it = trays_.find(id);
      if (it == trays_.end()) return;
      handler = it->second.on_item;
    }
    if (handler) handler(item);
  }

  void run_on_loop(std::function<void()> task) override { task(); }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    restarts_++;
  }

  DialogAnswer message_dialog(const MessageDialog& dialog) override {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(dialog);
    return dialog_answer;
  }
  // Like the desktop's launcher, only addresses of a scheme some program handles open.
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    const std::string scheme = url.substr(0, url.find(':'));
    if (!url_schemes.contains(scheme)) {
      return fail(AppError::other("no program handles \"" + scheme + "\" addresses"));
    }
    urls_.push_back(url);
    return {};
  }

  Result<void> set_always_on_top(const std::string& label, bool on) override {
    return window_call(on ? "keep_above" : "no_keep_above", label, [](bool&) {});
  }
  Result<void> request_user_attention(const std::string& label) override {
    return window_call("attention", label, [](bool&) {});
  }

  OsInfo os_info() override { return {"linux", "linux-x86_64", "test"}; }
  Result<std::filesystem::path> app_data_dir() override {
    if (!data_dir) return fail(AppError::other("no data folder"));
    return *data_dir;
  }
  std::optional<std::filesystem::path> current_exe() override { return exe; }
  bool is_packaged() override { return packaged; }
  Autostart* autostart() override {
    if (!has_autostart) return nullptr;
    return real_autostart ? real_autostart.get() : &autostart_entry;
  }

  void manage(std::weak_ptr<void> state) override {
    std::lock_guard lock(mutex_);
    managed_ = std::move(state);
  }
  std::shared_ptr<void> managed() override {
    std::lock_guard lock(mutex_);
    return managed_.lock();
  }
  [[noreturn]] void run_loop() override { std::abort(); }

  // What the tests look at.
  bool window_visible(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second;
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
  void remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }

  // Set by tests before use.
  RecordingAppHandle events;
  DialogAnswer dialog_answer = DialogAnswer::Ok;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> exe = std::filesystem::path("/opt/sorvanel/sorvanel");
  bool packaged = false;
  bool has_autostart = true;
  bool fail_tray = false;
  bool fail_window_calls = false;
  std::set<std::string> url_schemes = {"http", "https"};  // schemes with a handler
  MemoryAutostart autostart_entry;
  std::shared_ptr<Autostart> real_autostart;  // when set, served in place of the memory entry

 private:
  struct Tray {
    TrayMenu menu;
    std::function<void(const std::string&)> on_item;
  };

  template <typename F>
  Result<void> window_call(const char* what, const std::string& label, F&& change) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back(std::string(what) + " " + label);
    if (fail_window_calls) return fail(AppError::other(std::string(what) + " failed"));
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(AppError::other("no window " + label));
    change(it->second);
    return {};
  }

  mutable std::mutex mutex_;
  std::map<std::string, bool> windows_;  // label -> visible
  std::string focused_;
  std::vector<std::string> window_calls_;
  std::map<std::string, Tray> trays_;
  std::vector<int> exit_requests_;
  int restarts_ = 0;
  std::vector<MessageDialog> dialogs_;
  std::vector<std::string> urls_;
  std::weak_ptr<void> managed_;
};

}  // namespace sorv_lib::platform
