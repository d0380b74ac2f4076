#include "dictation/take_rules.h"

#include <array>

#include "ground/text.h"

namespace sorv_lib {

const char* take_trigger_name(TakeTrigger trigger) {
  switch (trigger) {
    case TakeTrigger::HandsFree:
      return "hands_free";
    case TakeTrigger::Tap:
      return "tap";
    case TakeTrigger::Held:
      break;
  }
  return "held";
}

TakeTrigger take_trigger(desktop::Latch latch) {
  switch (latch) {
    case desktop::Latch::HandsFree:
      return TakeTrigger::HandsFree;
    case desktop::Latch::Tap:
      return TakeTrigger::Tap;
    case desktop::Latch::None:
      break;
  }
  return TakeTrigger::Held;
}

Settings quick_take_settings(Settings s) {
  switch (s.quick_mode) {
    case QuickMode::Structured:
      break;
    case QuickMode::Prompt:
      s.polish_enabled = true;
      s.intent_enabled = true;
      s.tone_enabled = false;
      s.mode = Mode::Prompt;
      s.fmt_chatcasual = false;
      s.fmt_chatcasual_auto = false;
      if (s.fmt_mode == FmtMode::Literal) s.fmt_mode = FmtMode::Standard;
      break;
    case QuickMode::Raw:
      s.polish_enabled = true;
      s.intent_enabled = false;
      s.tone_enabled = false;
      s.fmt_mode = FmtMode::Literal;
      break;
  }
  return s;
}

void apply_terminal_adjustments(Settings& s) {
  if (s.quick_mode == QuickMode::Structured) {
    s.fmt_mode = FmtMode::Literal;
    s.smart_formatting = false;
  }
  if (s.mode == Mode::Build) s.mode = Mode::Refine;
}

bool chat_casual_flag(desktop::AppKind kind, const Settings& s) {
  switch (kind) {
    case desktop::AppKind::Code:
      return false;
    case desktop::AppKind::PersonalChat:
    case desktop::AppKind::WorkChat:
      return s.fmt_chatcasual || s.fmt_chatcasual_auto;
    default:
      return s.fmt_chatcasual;
  }
}

bool is_private_window(std::string_view exe, std::string_view title) {
  static constexpr std::array<std::string_view, 9> kBrowsers{
      "chrome.exe",  "msedge.exe", "firefox.exe",
      "brave.exe",   "opera.exe",  "opera_gx.exe",
      "vivaldi.exe", "arc.exe",    "applicationframehost.exe"};
  const std::string name = unicode_lowercase(exe);
  bool browser = false;
  for (auto b : kBrowsers) browser = browser || name == b;
  if (!browser) return false;
  const std::string lower = unicode_lowercase(title);
  for (std::string_view word : {"incognito", "inprivate", "private browsing"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace sorv_lib
