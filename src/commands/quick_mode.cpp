#include "commands/quick_mode.h"

#include <string>

#include <spdlog/spdlog.h>

#include "commands/bodies.h"

namespace sorv_lib::commands {

namespace {

// How log lines name the modes.
const char* log_name(QuickMode mode) {
  switch (mode) {
    case QuickMode::Structured:
      return "Structured";
    case QuickMode::Prompt:
      return "Prompting";
    case QuickMode::Raw:
      return "Raw";
  }
  return "Structured";
}

}  // namespace

void emit_quick_mode(platform::AppHandle& app, QuickMode mode) {
  app.emit_all("sorv:quick-mode", std::string(serialize_quick_mode(mode)));
}

QuickMode next_quick_mode(QuickMode mode) {
  switch (mode) {
    case QuickMode::Structured:
      return QuickMode::Prompt;
    case QuickMode::Prompt:
      return QuickMode::Raw;
    case QuickMode::Raw:
      return QuickMode::Structured;
  }
  return QuickMode::Structured;
}

Result<QuickMode> rotate_quick_mode(const std::shared_ptr<CommandContext>& shared) {
  CommandContext& state = *shared;
  auto saved = modify_settings(*state.settings,
                               [](Settings& s) { s.quick_mode = next_quick_mode(s.quick_mode); });
  if (!saved) return fail(saved.error());
  const QuickMode mode = saved->quick_mode;
  spdlog::info("quick mode -> {}", log_name(mode));
  if (state.app) emit_quick_mode(*state.app, mode);

  // While a take records, or while the idle bar stays on screen anyway, the bar is already
  // visible: nothing to show or to hide later.
  if (!state.recording.get() && !saved->idle_bar_visible) {
    if (state.show_bar) (void)state.show_bar();
    if (state.runtime) {
      // The task holds the state only weakly: a process that ends meanwhile hides nothing.
      std::weak_ptr<CommandContext> weak = shared;
      state.runtime->after(state.quick_mode_settle, [weak] {
        if (auto held = weak.lock()) settle_quick_mode_notice(held);
      });
    }
  }
  send_telemetry(state, "settings.quick_mode",
                 {{"mode", serialize_quick_mode(mode)}, {"via", "rotate"}});
  return mode;
}

void settle_quick_mode_notice(const std::shared_ptr<CommandContext>& state) {
  if (state->recording.get()) return;  // the take owns the bar now
  if (state->hide_bar_if_idle) state->hide_bar_if_idle();
}

CommandAnswer command_cycle_quick_mode(const CommandCall& call) {
  return answer_result(rotate_quick_mode(call.state), [](QuickMode mode) {
    return nlohmann::ordered_json(serialize_quick_mode(mode));
  });
}

}  // namespace sorv_lib::commands
