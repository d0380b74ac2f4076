/*
 * Creates the X11 hotkey service around the handler and fills the setup's two hotkey-apply steps.
 * The service reaches the state only through a weak pointer, and the setup steps refuse to work
 * while the state holds no service.
 */
#include "app/hotkeys_setup.h"

#include <spdlog/spdlog.h>

#include "commands/quick_mode.h"
#include "net/telemetry.h"
#include "platform/global_shortcuts.h"
#include "platform/input_hooks.h"

namespace sorv_lib {

Result<std::shared_ptr<desktop::Hotkeys>> make_desktop_hotkeys(
    const std::shared_ptr<AppState>& state, std::shared_ptr<desktop::HotkeyHandler> handler) {
  auto shortcuts = platform::make_x11_global_shortcuts();
  // Without X11 shortcuts no service is made; the caller logs the error and keeps the hotkeys
  // null.
  if (!shortcuts) return fail(shortcuts.error());
  std::weak_ptr<AppState> weak = state;
  desktop::HotkeysContext context;
  context.shortcuts = *shortcuts;
  context.hooks = platform::make_x11_input_hooks(state->platform.clock);
  context.handler = std::move(handler);
  // Once the state is gone, the service sees the default settings.
  context.settings = [weak] {
    auto held = weak.lock();
    return held ? settings_snapshot(*held->settings) : default_settings();
  };
  context.telemetry = telemetry_send;
  // The double-Ctrl gesture rotates the quick mode as the bar's right click does.
  context.rotate_quick_mode = [weak]() -> Result<void> {
    auto held = weak.lock();
    // A no-op success once the state is gone.
    if (!held) return {};
    auto rotated = commands::rotate_quick_mode(held);
    if (!rotated) return fail(rotated.error());
    return {};
  };
  return std::make_shared<desktop::Hotkeys>(std::move(context));
}

void connect_hotkey_setup(SetupServices& services) {
  auto unavailable = [] {
    // One shared reason for both steps.
    return fail(AppError::other("global hotkeys are not available (no X display)"));
  };
  services.apply_hotkeys = [unavailable](const std::shared_ptr<AppState>& state) -> Result<void> {
    if (!state->hotkeys) return unavailable();
    // Only the locked step is used on the healing path of app_setup, after the primary hotkey is
    // reset.
    return state->hotkeys->apply_hotkeys();
  };
  services.apply_hotkeys_locked =
      [unavailable](const std::shared_ptr<AppState>& state) -> Result<void> {
    if (!state->hotkeys) return unavailable();
    return state->hotkeys->apply_hotkeys_locked();
  };
}

}  // namespace sorv_lib
