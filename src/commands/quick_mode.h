// The quick mode: a one-setting switch that changes how the next takes are processed. The
// bar's right click (`cycle_quick_mode`) and the double-Ctrl gesture (through
// `rotate_quick_mode`) both rotate it structured -> prompt -> raw -> structured, tell every
// window with "sorv:quick-mode" and show the bar for a moment so its flash can be seen.
#pragma once

#include <memory>

#include "commands/context.h"
#include "ground/error.h"
#include "platform/app_handle.h"
#include "settings/settings.h"

namespace sorv_lib::commands {

// Sends "sorv:quick-mode" with the mode's name as a JSON string to every window.
void emit_quick_mode(platform::AppHandle& app, QuickMode mode);

// The mode after `mode` in the rotation.
QuickMode next_quick_mode(QuickMode mode);

// Saves the next mode (under the settings write lock, so two rotations advance it by two),
// announces it, shows the bar for `quick_mode_settle` when it is hidden while idle, and sends
// "settings.quick_mode". A failed save changes nothing and is returned. Any thread: the bar
// command calls it on the event loop, the double-Ctrl gesture on the hook's consumer thread.
Result<QuickMode> rotate_quick_mode(const std::shared_ptr<CommandContext>& state);

// The rotation's follow-up: hides the bar again (`hide_bar_if_idle`, which keeps it when the
// idle bar is to stay on screen) unless a take records meanwhile: the take then owns the bar.
// Runs on the runtime after the delay.
void settle_quick_mode_notice(const std::shared_ptr<CommandContext>& state);

}  // namespace sorv_lib::commands
