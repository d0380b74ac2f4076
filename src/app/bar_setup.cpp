/*
 * Builds the desktop bars and their hover hint from the application state and wires them into
 * start-up. make_desktop_bar stores the bar, the pill hover and the show and hide callbacks on the
 * state. connect_bar_setup then fills the setup steps that show the bar and start the hover hint
 * and watchdog, so it assumes make_desktop_bar has already run. When it has not, those steps find
 * no bar and do nothing.
 */
#include "app/bar_setup.h"

#include "net/telemetry.h"

namespace sorv_lib {

namespace {

// Lives for as long as the bar's wait for display changes, with timer_wait supplying the delay
// between checks.
asio::awaitable<void> run_watchdog(std::shared_ptr<dictation::Bar> bar) {
  co_await bar->replace_bar_after_display_change(dictation::timer_wait());
}

}  // namespace

// Every callback holds only a weak pointer, because the state owns the bar. Once the state is gone
// they fall back: settings give nullopt, recording gives false and the UI language gives "en".
void make_desktop_bar(const std::shared_ptr<AppState>& state, platform::WindowSpec spec) {
  std::weak_ptr<AppState> weak = state;
  dictation::BarContext context;
  context.shell = state->shell;
  // Without text delivery, the bar gets no windows helper.
  if (state->delivery) context.windows = state->delivery->services().windows;
  context.settings = [weak]() -> std::optional<Settings> {
    auto held = weak.lock();
    if (!held || !held->settings) return std::nullopt;
    return settings_snapshot(*held->settings);
  };
  context.recording = [weak] {
    auto held = weak.lock();
    return held && held->recording.get();
  };
  context.ui_language = [weak] {
    auto held = weak.lock();
    return held && held->ui_language ? held->ui_language() : std::string("en");
  };
  context.telemetry = [](const std::string& event, nlohmann::ordered_json properties) {
    telemetry_capture(event, std::move(properties), [](bool) {});
  };
  context.clock = state->platform.clock;
  context.spec = std::move(spec);
  state->bar = std::make_shared<dictation::Bar>(std::move(context));
  // A hover job is started on the runtime only while the state and its runtime still exist.
  // Otherwise the job is dropped without running.
  state->pill_hover =
      std::make_shared<dictation::PillHover>(state->bar, [weak](std::function<void()> job) {
        auto held = weak.lock();
        if (held && held->runtime) held->runtime->spawn(std::move(job));
      });
  // The quick-mode rotation shows the bars for a moment and hides them again.
  state->show_bar = [bar = state->bar] { return bar->show_bar(); };
  state->hide_bar_if_idle = [bar = state->bar] { bar->hide_bar_if_idle(); };
}

void connect_bar_setup(SetupServices& services) {
  services.show_bar = [](const std::shared_ptr<AppState>& state) -> Result<void> {
    if (!state->bar) return {};
    return state->bar->show_bar();
  };
  services.spawn_bar_tasks = [](const std::shared_ptr<AppState>& state) {
    // Both the hover hint and the watchdog need the runtime, so without it neither starts.
    if (!state->runtime) return;
    if (state->pill_hover) state->pill_hover->start_pill_hover();
    if (state->bar) state->runtime->co_spawn(run_watchdog(state->bar));
  };
}

}  // namespace sorv_lib
