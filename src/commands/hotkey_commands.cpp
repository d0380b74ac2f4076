// The hotkey control commands (the status of the last apply, pause and resume around the
// settings page's key capture) and the launch-at-login entry.
#include <fmt/format.h>

#include "commands/bodies.h"

namespace sorv_lib::commands {

CommandAnswer command_hotkey_status(const CommandCall& call) {
  // Without hotkeys in this process, no binding is live.
  desktop::HotkeyStatus status;
  if (call.state->hotkeys) status = call.state->hotkeys->hotkey_status_flags();
  nlohmann::ordered_json value;
  value["primary"] = status.primary;
  value["hands_free"] = status.hands_free;
  value["paste_last"] = status.paste_last;
  value["primary_tap_latch"] = status.primary_tap_latch;
  return answer_value(value);
}

CommandAnswer command_pause_hotkeys(const CommandCall& call) {
  if (call.state->hotkeys) call.state->hotkeys->pause_hotkeys();
  return answer_null();
}

CommandAnswer command_resume_hotkeys(const CommandCall& call) {
  if (call.state->hotkeys) call.state->hotkeys->resume_hotkeys();
  return answer_null();
}

namespace {

platform::Autostart* autostart_of(const CommandContext& state) {
  return state.shell ? state.shell->autostart() : nullptr;
}

// Registers or removes the entry, then records the choice through the save rule. The entry
// is changed first: a failed change leaves the setting as it was; a failed save leaves the
// entry changed.
Result<bool> set_launch_at_startup(CommandContext& state, bool enabled) {
  const char* what = enabled ? "enable autostart" : "disable autostart";
  platform::Autostart* autostart = autostart_of(state);
  if (!autostart) {
    return fail(AppError::other(fmt::format("{}: launch at login is not available", what)));
  }
  auto changed = enabled ? autostart->enable() : autostart->disable();
  if (!changed) return fail(AppError::other(fmt::format("{}: {}", what, changed.error().text())));
  auto saved =
      modify_settings(*state.settings, [enabled](Settings& s) { s.launch_at_startup = enabled; });
  if (!saved) return fail(saved.error());
  return enabled;
}

}  // namespace

CommandAnswer command_set_launch_at_startup(const CommandCall& call) {
  auto enabled = call.args().required<bool>("enabled");
  if (!enabled) return answer_error(enabled.error());
  return answer_result(set_launch_at_startup(*call.state, *enabled),
                       [](bool on) { return nlohmann::ordered_json(on); });
}

CommandAnswer command_get_launch_at_startup(const CommandCall& call) {
  platform::Autostart* autostart = autostart_of(*call.state);
  // Every failure of the query reads as "will not start at login".
  bool enabled = false;
  if (autostart) enabled = autostart->is_enabled().value_or(false);
  return answer_value(enabled);
}

}  // namespace sorv_lib::commands
