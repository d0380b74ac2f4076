/*
 * Builds the take and the hotkey handler of the desktop process and links them to delivery and the
 * hotkeys. take_services gathers what the take needs from AppState, the shell and the account, and
 * handler_context gives the handler a TakeControlOfApp around the take. wire_dictation creates the
 * take first, then fills the delivery host's three links, then the handler, then the hotkeys,
 * because each later piece refers to an earlier one. The state holds the take, the handler and the
 * hotkeys, so the closures reach the state and the take through weak pointers and answer false or
 * do nothing once they are gone.
 */
#include "app/dictation_wiring.h"

#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>

#include "app/delivery.h"
#include "app/hotkeys_setup.h"
#include "app/setup.h"
#include "app/tray.h"
#include "audio/audio.h"
#include "auth/session.h"
#include "auth/session_store.h"
#include "desktop/delivery.h"
#include "desktop/hotkey_binding.h"
#include "desktop/hotkey_handler.h"
#include "desktop/hotkeys.h"
#include "dictation/relay.h"
#include "dictation/take.h"
#include "meeting/running.h"
#include "net/telemetry.h"

namespace sorv_lib {

namespace {

// The take shows and hides the bar windows made at start-up (none where the shell has none).
class BarOfApp final : public BarWindows {
 public:
  // A null bar is allowed: show_bar then succeeds without doing anything, and the other calls do
  // nothing.
  explicit BarOfApp(std::shared_ptr<dictation::Bar> bar) : bar_(std::move(bar)) {}
  Result<void> show_bar() override {
    if (!bar_) return {};
    return bar_->show_bar();
  }
  void hide_bar_if_idle() override {
    if (bar_) bar_->hide_bar_if_idle();
  }
  void recording_changed() override {
    if (bar_) bar_->recording_changed();
  }

 private:
  std::shared_ptr<dictation::Bar> bar_;
};

// The take as the hotkey handler reaches it. Start and stop run as coroutines on the runtime
// and show their own failures, so no runtime thread waits for a take.
class TakeControlOfApp final : public desktop::TakeControl {
 public:
  TakeControlOfApp(std::shared_ptr<Take> take, std::shared_ptr<Runtime> runtime)
      : take_(std::move(take)), runtime_(std::move(runtime)) {}

  // Always reports success at once; a failed start reaches the user through the completion handler
  // in run.
  Result<void> start_dictation() override {
    run([](std::shared_ptr<Take> t) { return t->start_dictation(); });
    return {};
  }
  Result<void> stop_dictation() override {
    run([](std::shared_ptr<Take> t) { return t->stop_dictation(); });
    return {};
  }
  void paste_last() override {
    if (auto take = take_.lock()) take->paste_last();
  }
  void emit_error(const std::string& text) override {
    if (auto take = take_.lock()) take->emit_error(text);
  }

 private:
  // Does nothing when the take is gone. Otherwise the step's coroutine is spawned on the runtime's
  // executor. On completion, an exception is rethrown on the runtime thread, success ends quietly,
  // and a failure is shown through the take's emit_error if the take still exists.
  template <typename Step>
  void run(Step step) {
    auto take = take_.lock();
    if (!take) return;
    asio::co_spawn(runtime_->executor(), step(take),
                   [weak = take_](std::exception_ptr e, Result<void> done) {
                     if (e) std::rethrow_exception(e);
                     if (done) return;
                     if (auto t = weak.lock()) t->emit_error(fmt_app_error(done.error()));
                   });
  }

  // Weak, so the handler does not keep alive the take that the state owns.
  std::weak_ptr<Take> take_;
  std::shared_ptr<Runtime> runtime_;
};

// What the take uses of the application: its state's pieces, the shell, the relay and the
// account.
TakeServices take_services(const std::shared_ptr<AppState>& state,
                           const std::shared_ptr<platform::AppShell>& shell) {
  const std::weak_ptr<AppState> weak_state = state;
  TakeServices take;
  take.runtime = state->runtime;
  take.app = shell;
  take.clock = state->platform.clock;
  take.files = state->platform.files;
  take.data_dir = state->data_dir;
  take.store = state->store;
  // Wraps the state's bar even when it is null; BarOfApp handles the null case.
  take.bar = std::make_shared<BarOfApp>(state->bar);
  take.injector = state->delivery;
  // Without delivery, the take gets no window or accessibility services.
  if (state->delivery) {
    take.windows = state->delivery->services().windows;
    take.accessibility = state->delivery->services().accessibility;
  }
  // The store is shared into the KeyStore. The relay gets only a raw pointer, while the
  // has_session closure below holds a shared reference.
  auto session_store = session();
  take.keys = std::make_shared<KeyStore>(state->platform.credentials, *session_store);
  take.relay.runtime = state->runtime;
  take.relay.app = shell;
  take.relay.clock = state->platform.clock;
  take.relay.relay = &relay();
  take.relay.session = session_store.get();
  take.relay.auth = auth().get();
  take.relay.ui_language = [] { return ui_language(); };
  take.relay.telemetry = telemetry_send;
  take.slots.recorder = state->recorder;
  // The aliasing constructor points at the state's field but shares ownership of the whole state,
  // so the flag stays valid as long as the take holds the pointer.
  take.slots.recording = std::shared_ptr<Locked<bool>>(state, &state->recording);
  take.slots.take_started =
      std::shared_ptr<Locked<std::optional<platform::MonoTime>>>(state, &state->take_started);
  // Takes a new snapshot on every call, so the take sees the current settings.
  take.settings = [holder = state->settings] { return settings_snapshot(*holder); };
  take.ui_language = [] { return ui_language(); };
  // Without a notice poster, post_notice stays empty.
  if (state->notices) {
    take.post_notice = [notices = state->notices](std::string event,
                                                  std::function<nlohmann::ordered_json()> payload) {
      notices->post(std::move(event), std::move(payload));
    };
  }
  take.telemetry = telemetry_send;
  take.has_session = [session_store] { return session_store->has_session(); };
  take.start_recorder = [app = shell, capture = state->platform.audio](
                            std::optional<std::string> mic) -> Result<audio::Recorder> {
    // Without a capture layer, starting a take fails with an audio error instead of opening a
    // device.
    if (!capture) return fail(AppError::audio("no audio capture layer"));
    return audio::start_recorder(app, capture, std::move(mic), false);
  };
  take.count_inputs = [capture = state->platform.audio] {
    // With no capture layer, this reports zero inputs.
    return capture ? audio::count_inputs(*capture) : std::size_t{0};
  };
  // No microphone privacy switch on this desktop.
  take.mic_access_denied = [] { return false; };
  take.meeting_busy = [meeting = state->meeting] {
    return meeting::meeting_operation_running(*meeting);
  };
  take.meeting_recording = [meeting = state->meeting] {
    return meeting::meeting_registered(*meeting);
  };
  // Does nothing once the shell is gone or when no window named "main" exists. The results of
  // show, unminimize and focus are ignored.
  take.show_main_window = [weak_shell = std::weak_ptr<platform::AppShell>(shell)] {
    auto s = weak_shell.lock();
    if (!s || !s->window_exists("main")) return;
    (void)s->show_window("main");
    (void)s->unminimize_window("main");
    (void)s->focus_window("main");
  };
  take.emit_latched = [weak_state] {
    if (auto s = weak_state.lock(); s && s->hotkey_handler) s->hotkey_handler->emit_latched();
  };
  take.hotkey_held = [weak_state] {
    auto s = weak_state.lock();
    // Returns false until the handler exists and after the state is gone.
    return s && s->hotkey_handler && s->hotkey_handler->primary_held();
  };
  take.primary_tap_latch = [weak_state] {
    auto s = weak_state.lock();
    // Returns false while the hotkeys are null, for example when the display offers no shortcuts.
    return s && s->hotkeys && s->hotkeys->hotkey_status_flags().primary_tap_latch;
  };
  return take;
}

// What the hotkey handler uses: the take it starts and stops, and the application.
desktop::HandlerContext handler_context(const std::shared_ptr<AppState>& state,
                                        const std::shared_ptr<platform::AppShell>& shell,
                                        desktop::LatchState* latch) {
  const std::weak_ptr<AppState> weak_state = state;
  desktop::HandlerContext handler;
  // Needs state->take to be set already; wire_dictation creates the take before building this
  // context.
  handler.take = std::make_shared<TakeControlOfApp>(state->take, state->runtime);
  handler.app = shell;
  handler.clock = state->platform.clock;
  handler.settings = [holder = state->settings] { return settings_snapshot(*holder); };
  handler.recording = [weak_state] {
    auto s = weak_state.lock();
    // Reads the shared recording flag and returns false once the state is gone.
    return s && s->recording.get();
  };
  handler.ui_language = [] { return ui_language(); };
  // The take's start and stop (TakeControlOfApp) post their own coroutines to the runtime and
  // return at once: run here, on the hotkey's thread, they skip a trip through the runtime's
  // queue before the take's own.
  handler.spawn = [](std::function<void()> job) { job(); };
  handler.telemetry = telemetry_send;
  // The same latch object that the take was built with.
  handler.latch = latch;
  return handler;
}

}  // namespace

void wire_dictation(const std::shared_ptr<AppState>& state,
                    const std::shared_ptr<platform::AppShell>& shell) {
  const std::weak_ptr<AppState> weak_state = state;
  TakeServices take = take_services(state, shell);
  // Read before the move below hands the services to Take::create.
  desktop::LatchState* const take_latch = take.latch;  // the handler latches the same take
  state->take = Take::create(std::move(take));
  // Without a delivery host the links stay unset: no notice time is marked, paste-last is not live
  // and no hotkey is held.
  if (state->delivery_host) {
    // Captures the take weakly, because the delivery host would otherwise keep the take alive.
    state->delivery_host->set_mark_notice_time([weak = std::weak_ptr<Take>(state->take)] {
      if (auto t = weak.lock()) t->mark_notice_time();
    });
    state->delivery_host->set_paste_last_live([weak_state] {
      auto s = weak_state.lock();
      return s && s->hotkeys && s->hotkeys->hotkey_status_flags().paste_last;
    });
    state->delivery_host->set_hotkey_held([weak_state] {
      auto s = weak_state.lock();
      return s && s->hotkey_handler && s->hotkey_handler->primary_held();
    });
  }

  // The hotkey handler and the bindings.
  state->hotkey_handler =
      std::make_shared<desktop::HotkeyHandler>(handler_context(state, shell, take_latch));

  // Created after the handler, because the hotkey service is given this handler.
  auto hotkeys = make_desktop_hotkeys(state, state->hotkey_handler);
  // The failure is only logged. state->hotkeys stays null, so the setup's apply steps later report
  // that hotkeys are unavailable.
  if (!hotkeys) {
    spdlog::warn("global hotkeys unavailable: {}", fmt_app_error(hotkeys.error()));
    return;
  }
  state->hotkeys = *hotkeys;
}

}  // namespace sorv_lib
