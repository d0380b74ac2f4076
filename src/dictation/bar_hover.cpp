#include "dictation/bar_hover.h"

#include <algorithm>
#include <array>

#include "desktop/hotkey_binding.h"
#include "ground/phase.h"

namespace sorv_lib::dictation {

using platform::PhysicalPoint;
using platform::PhysicalSize;

namespace {

constexpr std::chrono::milliseconds kCycle{140};
constexpr std::chrono::milliseconds kQuietExtra{860};

struct HintTexts {
  std::string_view code;
  std::string_view hold;
  std::string_view toggle;
  std::string_view without_state;
};

constexpr std::array<HintTexts, 6> kHints{{
    {"en", "Hold {}", "Press {}", "Hold your hotkey to dictate"},
    {"es", "Mantén {}", "Pulsa {}", "Mantén tu atajo para dictar"},
    {"fr", "Maintenez {}", "Appuyez sur {}", "Maintenez votre raccourci pour dicter"},
    {"de", "{} gedrückt halten", "{} drücken", "Tastenkürzel gedrückt halten zum Diktieren"},
    {"pt", "Segure {}", "Pressione {}", "Segure seu atalho para ditar"},
    {"ja", "{} を長押し", "{} を押す", "ショートカットを長押しして音声入力"},
}};

const HintTexts& hints_for(std::string_view language) {
  for (const auto& h : kHints) {
    if (h.code == language) return h;
  }
  return kHints[0];
}

}  // namespace

bool pointer_on_pill(PhysicalPoint position, PhysicalSize size, PhysicalPoint pointer,
                     bool recording, bool already_hovered) {
  const double k = size.width / 320.0;
  const double cx = position.x + size.width / 2.0;
  const double bottom = double(position.y) + size.height;
  const double px = pointer.x;
  const double py = pointer.y;
  if (recording) {
    return cx - 120 * k <= px && px <= cx + 120 * k && bottom - 46 * k <= py && py <= bottom;
  }
  const double m = already_hovered ? 10 : 4;
  return cx - 26 - m <= px && px <= cx + 26 + m && bottom - 4 * k - 7 - m <= py &&
         py <= std::min(bottom + 6 * k, bottom - 4 * k + m);
}

std::string pill_hover_hint(const std::optional<Settings>& settings, std::string_view language) {
  const HintTexts& texts = hints_for(language);
  if (!settings) return std::string(texts.without_state);
  const std::string_view pattern =
      settings->hotkey_mode == HotkeyMode::Toggle ? texts.toggle : texts.hold;
  const std::string label = desktop::hotkey_display_label(settings->hotkey, texts.code);
  std::string hint(pattern);
  hint.replace(hint.find("{}"), 2, label);
  return hint;
}

PillHover::PillHover(std::shared_ptr<Bar> bar) : bar_(std::move(bar)) {}

void PillHover::emit_pill_hover(const std::string& label, const nlohmann::ordered_json& payload) {
  bar_->context().shell->emit_to(label, "sorv:pill-hover", payload);
}

std::chrono::milliseconds PillHover::cycle() {
  auto& shell = *bar_->context().shell;
  const bool taking = bar_->recording();
  if (!taking && !bar_->idle_bar_wanted()) {
    if (hovered_) {
      const std::string left = *hovered_;
      hovered_.reset();
      bar_->set_interactive_bar(std::nullopt);
      (void)shell.set_ignore_cursor_events(left, true);
      emit_pill_hover(left, nullptr);
    }
    return kQuietExtra;
  }

  // One read for the pointer and every bar's frame: the shell answers it from what it already
  // knows of the windows, so a cycle costs one pointer query while the bars stay put.
  auto seen = shell.pointer_and_frames(kBarPrefix);
  if (!seen) return std::chrono::milliseconds(0);

  std::optional<std::string> now;
  for (const auto& [label, frame] : seen->frames) {
    if (!frame || !frame->visible) continue;  // unreadable: not hovered in this cycle
    if (pointer_on_pill(frame->position, frame->size, seen->pointer, taking, hovered_ == label)) {
      now = label;
      break;
    }
  }

  if (!hovered_ && !now) return std::chrono::milliseconds(0);
  if (hovered_ == now) {
    (void)shell.set_ignore_cursor_events(*now, false);  // still hovered: keep taking clicks
    return std::chrono::milliseconds(0);
  }
  if (hovered_) {
    (void)shell.set_ignore_cursor_events(*hovered_, true);
    emit_pill_hover(*hovered_, nullptr);
  }
  bar_->set_interactive_bar(now);
  if (now) {
    (void)shell.set_ignore_cursor_events(*now, false);
    const auto& context = bar_->context();
    const std::string language = context.ui_language ? context.ui_language() : "en";
    emit_pill_hover(
        *now, pill_hover_hint(context.settings ? context.settings() : std::nullopt, language));
  }
  hovered_ = std::move(now);
  return std::chrono::milliseconds(0);
}

asio::awaitable<void> PillHover::pill_hover_task(BarWait wait) {
  for (;;) {
    co_await wait(kCycle);
    if (!RUNNING.load() || SHUTDOWN.load()) co_return;
    if (auto extra = cycle(); extra.count() > 0) co_await wait(extra);
  }
}

}  // namespace sorv_lib::dictation
