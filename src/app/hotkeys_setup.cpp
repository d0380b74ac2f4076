#include "app/hotkeys_setup.h"

#include <spdlog/spdlog.h>

#include "commands/quick_mode.h"
#include "net/telemetry.h"
#include "platform/global_shortcuts.h"
#include "platform/input_hooks.h"

namespace sorv_lib {

namespace {

// The take as the hotkeys reach it. The dictation take is not part of this build yet: a
// hotkey that asks for one is told so on the pages.
class PendingTake final : public desktop::TakeControl {
 public:
  explicit PendingTake(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

  Result<void> start_dictation() override { return not_built(); }
  Result<void> stop_dictation() override { return not_built(); }
  void paste_last() override { spdlog::info("paste last: no dictation take in this build"); }
  void emit_error(const std::string& text) override {
    if (auto state = state_.lock(); state && state->app) state->app->emit_all("sorv:error", text);
  }

 private:
  static Result<void> not_built() {
    return fail(AppError::other("dictation is not available in this build"));
  }
  std::weak_ptr<AppState> state_;
};

void send_telemetry(const std::string& event, nlohmann::ordered_json properties) {
  telemetry_capture(event, std::move(properties), [](bool) {});
}

}  // namespace

Result<std::shared_ptr<desktop::Hotkeys>> make_desktop_hotkeys(
    const std::shared_ptr<AppState>& state) {
  auto shortcuts = platform::make_x11_global_shortcuts();
  if (!shortcuts) return fail(shortcuts.error());
  std::weak_ptr<AppState> weak = state;
  auto snapshot = [weak] {
    auto held = weak.lock();
    return held ? settings_snapshot(*held->settings) : default_settings();
  };

  desktop::HandlerContext handler;
  handler.take = std::make_shared<PendingTake>(weak);
  handler.app = state->app;
  handler.clock = state->platform.clock;
  handler.settings = snapshot;
  handler.recording = [weak] {
    auto held = weak.lock();
    return held && held->recording.get();
  };
  handler.ui_language = [weak] {
    auto held = weak.lock();
    return held && held->ui_language ? held->ui_language() : std::string("en");
  };
  handler.spawn = [runtime = std::weak_ptr<Runtime>(state->runtime)](std::function<void()> task) {
    if (auto pool = runtime.lock()) pool->spawn(std::move(task));
  };
  handler.telemetry = send_telemetry;
  handler.latch = &desktop::process_latch();

  desktop::HotkeysContext context;
  context.shortcuts = *shortcuts;
  context.hooks = platform::make_x11_input_hooks(state->platform.clock);
  context.handler = std::make_shared<desktop::HotkeyHandler>(std::move(handler));
  context.settings = snapshot;
  context.telemetry = send_telemetry;
  // The double-Ctrl gesture rotates the quick mode as the bar's right click does.
  context.rotate_quick_mode = [weak]() -> Result<void> {
    auto held = weak.lock();
    if (!held) return {};
    auto rotated = commands::rotate_quick_mode(held);
    if (!rotated) return fail(rotated.error());
    return {};
  };
  return std::make_shared<desktop::Hotkeys>(std::move(context));
}

void connect_hotkey_setup(SetupServices& services) {
  auto unavailable = [] {
    return fail(AppError::other("global hotkeys are not available (no X display)"));
  };
  services.apply_hotkeys = [unavailable](const std::shared_ptr<AppState>& state) -> Result<void> {
    if (!state->hotkeys) return unavailable();
    return state->hotkeys->apply_hotkeys();
  };
  services.apply_hotkeys_locked =
      [unavailable](const std::shared_ptr<AppState>& state) -> Result<void> {
    if (!state->hotkeys) return unavailable();
    return state->hotkeys->apply_hotkeys_locked();
  };
}

}  // namespace sorv_lib
