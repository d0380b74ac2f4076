// The bar's hover hint. Bars let clicks through but for their pill: each bar takes the pointer
// only inside its pill's area (its pointer zone), and the window system tells when the pointer
// comes into a zone or leaves it. While the pointer rests on a pill, that bar takes clicks on
// its pill with a wider margin and its page gets "sorv:pill-hover" with a hint such as "Hold
// Ctrl+Space"; when the pointer leaves, the bar gets null and its zone narrows again. Nothing
// runs while the pointer stays away from the pills.
//
// One PillHover per process, made by app/ beside the Bar and started by the first-turn setup.
// Its checks run one at a time on the runtime, posted there by the crossings (told on the
// shell's loop thread) and by the bars' changes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "dictation/bar.h"
#include "platform/app_shell.h"
#include "settings/settings.h"

namespace sorv_lib::dictation {

// The pill's area of a bar of the outer size `size`, in the bar's own physical pixels (it may
// reach below the bar): the whole recording pill while a take records (240 x 46 logical pixels
// at the bottom centre), else the idle pill with a margin of 10 physical pixels for the bar
// already hovered and 4 for the others.
platform::PhysicalRect pill_area(platform::PhysicalSize size, bool recording, bool hovered);
// `area` cut to a bar of the outer size `size`; none when nothing of it is on the bar.
std::optional<platform::PhysicalRect> within_bar(platform::PhysicalSize size,
                                                 const platform::PhysicalRect& area);

// The hint for the UI language `language` ("en", "es", "fr", "de", "pt", "ja"; others read
// as "en"): the hotkey's display label in the wording of `hotkey_mode`; without settings (no
// shared state yet) the fixed sentence of the language.
std::string pill_hover_hint(const std::optional<Settings>& settings, std::string_view language);

class PillHover : public std::enable_shared_from_this<PillHover> {
 public:
  // Runs a job on the runtime: checks wait for the shell's loop, so they never run on it.
  using Post = std::function<void(std::function<void()>)>;
  PillHover(std::shared_ptr<Bar> bar, Post post);

  // From now on every crossing of a bar's pointer zone and every change of the bars brings a
  // check; one check now. Once, by the first-turn setup.
  void start_pill_hover();
  // Asks for a check; requests made while one waits to begin are served by it. Any thread; it
  // never waits.
  void request_check();
  // One look at the bars: which one holds the pointer, the hints and the pointer zones. One
  // check at a time (tests and the benchmark call it directly).
  void check();

  std::optional<std::string> hovered() const;

 private:
  void crossed(const std::string& label, bool inside);
  void emit_pill_hover(const std::string& label, const nlohmann::ordered_json& payload);

  std::shared_ptr<Bar> bar_;
  Post post_;
  std::atomic<bool> requested_{false};

  mutable std::mutex inside_mutex_;
  std::set<std::string, std::less<>> inside_;  // bars whose zone holds the pointer

  mutable std::mutex check_mutex_;  // held by a check; guards hovered_
  std::optional<std::string> hovered_;
};

}  // namespace sorv_lib::dictation
