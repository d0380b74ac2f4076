// The take's small decisions, pure and testable on their own: how the take was started, the
// quick-mode and terminal adjustments of its settings copy, the chat register and whether
// the target is a private browser window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app_context.h"
#include "desktop/hotkey_handler.h"
#include "settings/settings.h"

namespace sorv_lib {

enum class TakeTrigger { Held, HandsFree, Tap };
// "held", "hands_free", "tap".
const char* take_trigger_name(TakeTrigger trigger);
// From the latch state when the take begins processing.
TakeTrigger take_trigger(desktop::Latch latch);

// The text as it goes in after the character before the caret: one space first when that
// character is a letter, a digit or a sentence mark, as the relay's service joins its texts.
// Nothing is added at the start of a field, when the character could not be read, in a
// terminal's literal mode (`literal_terminal`), between characters of scripts written without
// spaces (Chinese, Japanese, Thai...), or when the text starts with a space or with a mark that
// closes what comes before it.
std::string join_to_caret(std::string text, const std::optional<desktop::CharBeforeCaret>& caret,
                          bool literal_terminal);

// The settings copy with the overrides of the quick mode (quick_mode itself unchanged).
Settings quick_take_settings(Settings settings);
// For a terminal target: a structured take turns formatting literal and smart formatting off;
// the build mode becomes refine.
void apply_terminal_adjustments(Settings& settings);
// Whether the relay writes in the casual chat register for this kind of target.
bool chat_casual_flag(desktop::AppKind kind, const Settings& settings);
// A browser's private window, from its executable name and title.
bool is_private_window(std::string_view exe, std::string_view title);

}  // namespace sorv_lib
