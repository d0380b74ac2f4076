// The bar's hover hint. Bars let clicks through, so no bar hears the pointer arrive: a
// background task compares the pointer with each bar's pill several times a second. While the
// pointer rests on a pill, that bar takes pointer input (so its buttons can be clicked) and
// its page gets "sorv:pill-hover" with a hint such as "Hold Ctrl+Space"; when the pointer
// leaves, the bar gets null and lets clicks through again.
//
// One PillHover per process, made by app/ beside the Bar and run as one task; its hovered bar
// is the task's own (cycles never overlap).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "dictation/bar.h"
#include "platform/app_shell.h"
#include "settings/settings.h"

namespace sorv_lib::dictation {

// Whether the pointer is on the pill of a bar at `position` with the outer size `size`: the
// whole recording pill while a take records (240 x 46 logical pixels), else the idle pill
// with a margin of 10 physical pixels for the bar already hovered and 4 for the others.
bool pointer_on_pill(platform::PhysicalPoint position, platform::PhysicalSize size,
                     platform::PhysicalPoint pointer, bool recording, bool already_hovered);

// The hint for the UI language `language` ("en", "es", "fr", "de", "pt", "ja"; others read
// as "en"): the hotkey's display label in the wording of `hotkey_mode`; without settings (no
// shared state yet) the fixed sentence of the language.
std::string pill_hover_hint(const std::optional<Settings>& settings, std::string_view language);

class PillHover {
 public:
  explicit PillHover(std::shared_ptr<Bar> bar);

  // One cycle after the 140 ms wait; answers how much longer to wait before the next one
  // (860 ms while neither a take records nor the idle pill is wanted, else nothing).
  std::chrono::milliseconds cycle();
  // The task: cycles until shutdown.
  asio::awaitable<void> pill_hover_task(BarWait wait);

  std::optional<std::string> hovered() const { return hovered_; }

 private:
  void emit_pill_hover(const std::string& label, const nlohmann::ordered_json& payload);

  std::shared_ptr<Bar> bar_;
  std::optional<std::string> hovered_;
};

}  // namespace sorv_lib::dictation
