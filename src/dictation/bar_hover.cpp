#include "dictation/bar_hover.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "desktop/hotkey_binding.h"
#include "ground/phase.h"

namespace sorv_lib::dictation {

using platform::PhysicalRect;
using platform::PhysicalSize;

namespace {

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

PhysicalRect pill_area(PhysicalSize size, bool recording, bool hovered) {
  // The pixels x with lo <= x <= hi, for the bounds of each axis.
  auto span = [](double lo, double hi) {
    const int first = static_cast<int>(std::ceil(lo));
    const int last = static_cast<int>(std::floor(hi));
    return std::pair{first, std::max(0, last - first + 1)};
  };
  const double k = size.width / 320.0;
  const double cx = size.width / 2.0;
  const double bottom = size.height;
  std::pair<int, int> x;
  std::pair<int, int> y;
  if (recording) {
    x = span(cx - 120 * k, cx + 120 * k);
    y = span(bottom - 46 * k, bottom);
  } else {
    const double m = hovered ? 10 : 4;  // physical pixels, like the 26 and the 7
    x = span(cx - 26 - m, cx + 26 + m);
    y = span(bottom - 4 * k - 7 - m, std::min(bottom + 6 * k, bottom - 4 * k + m));
  }
  return {x.first, y.first, x.second, y.second};
}

std::optional<PhysicalRect> within_bar(PhysicalSize size, const PhysicalRect& area) {
  const int x0 = std::max(area.x, 0);
  const int y0 = std::max(area.y, 0);
  const int x1 = std::min(area.x + area.width, size.width);
  const int y1 = std::min(area.y + area.height, size.height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return PhysicalRect{x0, y0, x1 - x0, y1 - y0};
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

PillHover::PillHover(std::shared_ptr<Bar> bar, Post post)
    : bar_(std::move(bar)), post_(std::move(post)) {}

void PillHover::emit_pill_hover(const std::string& label, const nlohmann::ordered_json& payload) {
  bar_->context().shell->emit_to(label, "sorv:pill-hover", payload);
}

std::optional<std::string> PillHover::hovered() const {
  std::lock_guard lock(check_mutex_);
  return hovered_;
}

void PillHover::start_pill_hover() {
  std::weak_ptr<PillHover> weak = weak_from_this();
  bar_->context().shell->on_pointer_crossing([weak](const std::string& label, bool inside) {
    if (auto self = weak.lock()) self->crossed(label, inside);
  });
  bar_->on_change([weak] {
    if (auto self = weak.lock()) self->request_check();
  });
  request_check();
}

void PillHover::crossed(const std::string& label, bool inside) {
  if (!is_bar_label(label)) return;
  {
    std::lock_guard lock(inside_mutex_);
    if (inside) {
      inside_.insert(label);
    } else {
      inside_.erase(label);
    }
  }
  request_check();
}

void PillHover::request_check() {
  if (requested_.exchange(true)) return;  // the check asked for before sees this change too
  post_([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && !SHUTDOWN.load()) self->check();
  });
}

void PillHover::check() {
  std::lock_guard lock(check_mutex_);
  requested_ = false;  // changes from here on bring a check of their own
  auto& shell = *bar_->context().shell;
  auto frames = shell.frames_of(kBarPrefix);

  if (!bar_->recording() && !bar_->idle_bar_wanted()) {
    if (hovered_) {
      const std::string left = *hovered_;
      hovered_.reset();
      bar_->set_interactive_bar(std::nullopt);
      emit_pill_hover(left, nullptr);
    }
    for (const auto& [label, frame] : frames) (void)shell.set_pointer_zone(label, std::nullopt);
    return;
  }

  // The first shown bar, in the shell's order, whose zone holds the pointer. A hidden bar holds
  // it no more (it may come back shown elsewhere); a bar whose frame cannot be read is not
  // hovered this time.
  std::optional<std::string> now;
  {
    std::lock_guard inside_lock(inside_mutex_);
    std::erase_if(inside_, [&](const std::string& label) {
      return std::ranges::none_of(frames, [&](const auto& f) {
        return f.first == label && (!f.second || f.second->visible);
      });
    });
    for (const auto& [label, frame] : frames) {
      if (frame && frame->visible && inside_.contains(label)) {
        now = label;
        break;
      }
    }
  }

  if (hovered_ != now) {
    if (hovered_) emit_pill_hover(*hovered_, nullptr);
    bar_->set_interactive_bar(now);
    if (now) {
      const auto& context = bar_->context();
      const std::string language = context.ui_language ? context.ui_language() : "en";
      emit_pill_hover(
          *now, pill_hover_hint(context.settings ? context.settings() : std::nullopt, language));
    }
    hovered_ = std::move(now);
  }
  // The hovered bar takes clicks on its pill with the wider margin; the zones of the others,
  // and of every bar once a take starts or stops, follow too.
  for (const auto& [label, frame] : frames) {
    if (frame && frame->visible) (void)bar_->apply_pointer_zone(label, frame->size);
  }
}

}  // namespace sorv_lib::dictation
