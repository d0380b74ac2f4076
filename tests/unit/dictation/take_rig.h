// A take over doubles: a recorder that hands out canned samples, a recording injector and bar,
// the stand-in relay with a signed-in user, a real history database, recorded events and
// telemetry, and time that the test moves by hand (a fake clock for instants, a manual
// ticker for the take's waits).
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "auth/keys.h"
#include "auth/session.h"
#include "auth/session_store.h"
#include "dictation/take.h"
#include "platform/memory/memory_desktop.h"
#include "platform/memory/memory_platform.h"
#include "platform/memory/recording_app_handle.h"
#include "settings/settings.h"
#include "store/history_store.h"
#include "support/manual_ticker.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace sorv_test {

// Float samples at 16 kHz: `before` s of faint noise, `speech` s of a voiced tone, `after` s
// of faint noise.
inline std::vector<float> take_audio(double before, double speech, double after,
                                     float noise = 0.001f, float voice = 0.3f) {
  const auto n = [](double s) { return static_cast<std::size_t>(s * 16000); };
  std::vector<float> out;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (std::size_t i = 0; i < n(before); ++i) out.push_back(noise * u(rng));
  for (std::size_t i = 0; i < n(speech); ++i) {
    const double t = double(i) / 16000;
    const double envelope = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
    out.push_back(static_cast<float>(
                      voice * envelope *
                      (0.7 * std::sin(2 * M_PI * 150 * t) + 0.3 * std::sin(2 * M_PI * 450 * t))) +
                  noise * u(rng));
  }
  for (std::size_t i = 0; i < n(after); ++i) out.push_back(noise * u(rng));
  return out;
}

class RecordingBar final : public sorv_lib::BarWindows {
 public:
  sorv_lib::Result<void> show_bar() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("show");
    if (fail_show_) return sorv_lib::fail(sorv_lib::AppError::other("no display"));
    return {};
  }
  void hide_bar_if_idle() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("hide_if_idle");
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  void fail_show(bool fail) {
    std::lock_guard lock(mutex_);
    fail_show_ = fail;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  bool fail_show_ = false;
};

class RecordingInjector final : public sorv_lib::desktop::Injector {
 public:
  struct Call {
    std::string text;
    bool keep_clipboard = false;
    bool terminal = false;
  };
  sorv_lib::Result<void> inject_text(std::string_view text, bool keep_clipboard,
                                     bool terminal) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(text), keep_clipboard, terminal});
    if (failure_) return sorv_lib::fail(*failure_);
    return {};
  }
  sorv_lib::desktop::AppContext capture_app_context() override {
    std::lock_guard lock(mutex_);
    ++context_reads_;
    return context_;
  }
  // A take's reads of its target: "start" when it starts, "stop" when it is refreshed; both
  // give the context set last. A held refresh answers once it is let go.
  sorv_lib::desktop::TargetReading read_target() override {
    std::lock_guard lock(mutex_);
    target_reads_.push_back("start");
    return {.context = context_};
  }
  void refresh_target(sorv_lib::desktop::TargetReading& reading) override {
    std::unique_lock lock(mutex_);
    target_reads_.push_back("stop");
    released_.wait(lock, [this] { return !refresh_held_; });
    reading.context = context_;
  }
  void hold_refresh(bool held) {
    std::lock_guard lock(mutex_);
    refresh_held_ = held;
    released_.notify_all();
  }
  std::vector<std::string> target_reads() const {
    std::lock_guard lock(mutex_);
    return target_reads_;
  }
  void set_context(sorv_lib::desktop::AppContext context) {
    std::lock_guard lock(mutex_);
    context_ = std::move(context);
  }
  void fail_with(std::optional<sorv_lib::AppError> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<sorv_lib::AppError> failure_;
  sorv_lib::desktop::AppContext context_;
  int context_reads_ = 0;
  std::vector<std::string> target_reads_;
  bool refresh_held_ = false;
  std::condition_variable released_;
};

// The three fields of the shared state that the take works on.
struct TakeFields {
  sorv_lib::Locked<std::optional<sorv_lib::audio::Recorder>> recorder;
  sorv_lib::Locked<bool> recording;
  sorv_lib::Locked<std::optional<sorv_lib::platform::MonoTime>> take_started;
};

class TakeRig {
 public:
  TakeRig() {
    sorv_lib::set_server_clock_offset(0);
    session->load(dir.path());
    auth.set_now([clock = mp.clock] {
      return std::chrono::duration_cast<std::chrono::seconds>(clock->now_wall().time_since_epoch())
          .count();
    });
    user = auth.add_user("ann@example.com", "pw-good");
    sorv_lib::AuthSession::Options options;
    options.config = {auth.url(), "sb_publishable_test"};
    options.session = session;
    options.clock = mp.clock;
    options.runtime = runtime;
    options.telemetry = sink();
    auth_session = std::make_unique<sorv_lib::AuthSession>(std::move(options));
    auto pair = auth.issue(user.email);
    EXPECT_TRUE(session->store_access_token(pair.access));
    EXPECT_TRUE(session->store_refresh_token(pair.refresh));

    auto opened = sorv_lib::open_history_store(dir.path(), mp.clock);
    EXPECT_TRUE(opened);
    store = *opened;
    store->set_user_key("ann@example.com");

    // Every answer closes its connection: no kept-alive socket holds the stand-ins' shutdown.
    backend.set_default_header("Connection", "close");
    settings = sorv_lib::default_settings();
    settings.proxy_url = backend.url();
    windows->set_foreground(7);
    windows->set_facts(7, {"gedit", "", "notes.txt - Text Editor", "Gedit", 4242, false, {}});

    sorv_lib::TakeServices s;
    s.runtime = runtime;
    s.app = app;
    s.clock = mp.clock;
    s.files = mp.files;
    s.data_dir = dir.path();
    s.store = store;
    s.bar = bar;
    s.injector = injector;
    s.windows = windows;
    s.keys = keys;
    s.relay.runtime = runtime;
    s.relay.app = app;
    s.relay.clock = mp.clock;
    s.relay.relay = &relay;
    s.relay.session = session.get();
    s.relay.auth = auth_session.get();
    s.relay.ui_language = [this] { return lang; };
    s.relay.telemetry = sink();
    s.relay.tuning.retry_pause = std::chrono::milliseconds(1);
    s.slots.recorder = std::shared_ptr<sorv_lib::Locked<std::optional<sorv_lib::audio::Recorder>>>(
        fields, &fields->recorder);
    s.slots.recording = std::shared_ptr<sorv_lib::Locked<bool>>(fields, &fields->recording);
    s.slots.take_started =
        std::shared_ptr<sorv_lib::Locked<std::optional<sorv_lib::platform::MonoTime>>>(
            fields, &fields->take_started);
    s.latch = &latch;
    s.settings = [this] {
      std::lock_guard lock(mutex);
      return settings;
    };
    s.ui_language = [this] { return lang; };
    s.telemetry = sink();
    s.has_session = [this] { return session->has_session(); };
    s.start_recorder = [this](std::optional<std::string> mic) { return open_recorder(mic); };
    s.count_inputs = [] { return std::size_t{0}; };
    s.mic_access_denied = [this] { return denied; };
    s.meeting_busy = [this] { return meeting_busy; };
    s.meeting_recording = [this] { return meeting_recording; };
    s.show_main_window = [this] { ++main_window_shown; };
    s.emit_latched = [this] { ++latched_events; };
    s.primary_tap_latch = [this] { return tap_latch_live; };
    s.hotkey_held = [this] {
      ++key_checks;
      return key_held.load();
    };
    s.spawn_thread = [this](std::function<void()> job) {
      std::lock_guard lock(mutex);
      threads.push_back(std::move(job));
    };
    s.sleep = [](std::chrono::milliseconds) {};
    s.wait = [this](std::chrono::milliseconds d) { return ticker.wait(d); };
    take = sorv_lib::Take::create(std::move(s));
  }

  ~TakeRig() {
    // Stopped first, so no task can start a new wait; the waits still held post their
    // coroutines' unwinding to the stopped pool, and the second stop destroys it there (a
    // task waiting on the ticker holds the take, and the take holds the runtime).
    runtime->shutdown();
    ticker.drop_waits();
    runtime->shutdown();
    sorv_lib::set_server_clock_offset(0);
  }

  // The recorder double: canned samples already in its buffer, started "now" on the fake
  // clock, no capture thread.
  sorv_lib::Result<sorv_lib::audio::Recorder> open_recorder(std::optional<std::string> mic) {
    std::lock_guard lock(mutex);
    asked_mic = mic;
    if (open_error) return sorv_lib::fail(*open_error);
    sorv_lib::audio::Recorder r;
    r.device_name = device;
    r.sample_rate = 48000;
    r.missing_mic = missing_mic;
    r.started_at = mp.clock->now_monotonic();
    r.requested_at = r.started_at;
    r.buffer = std::make_shared<sorv_lib::dsp::SampleBuffer>();
    r.buffer->samples = next_samples;
    r.loss = std::make_shared<sorv_lib::audio::DeviceLoss>();
    last_buffer = r.buffer;
    last_loss = r.loss;
    return r;
  }

  // Appends samples to the running recording as the capture thread would.
  void feed(const std::vector<float>& samples) {
    std::shared_ptr<sorv_lib::dsp::SampleBuffer> buffer;
    {
      std::lock_guard lock(mutex);
      buffer = last_buffer;
    }
    ASSERT_TRUE(buffer);
    std::lock_guard lock(buffer->mutex);
    buffer->samples.insert(buffer->samples.end(), samples.begin(), samples.end());
  }

  // The running recording's device goes away, as the capture layer reports it.
  void lose_device(const std::string& error = "the device went away") {
    std::shared_ptr<sorv_lib::audio::DeviceLoss> loss;
    {
      std::lock_guard lock(mutex);
      loss = last_loss;
    }
    ASSERT_TRUE(loss);
    loss->report(error);
  }

  template <typename Awaitable>
  auto run(Awaitable a) {
    return asio::co_spawn(runtime->executor(), std::move(a), asio::use_future).get();
  }
  sorv_lib::Result<void> start() { return run(take->start_dictation()); }
  sorv_lib::Result<void> stop() { return run(take->stop_dictation()); }
  // A take of these samples, held by the key, from press to delivery.
  sorv_lib::Result<void> dictate(std::vector<float> samples, std::chrono::milliseconds held) {
    {
      std::lock_guard lock(mutex);
      next_samples = std::move(samples);
    }
    if (auto started = start(); !started) return started;
    mp.clock->advance(held);
    return stop();
  }

  sorv_lib::TelemetrySink sink() {
    return [this](const std::string& name, nlohmann::ordered_json props) {
      std::lock_guard lock(mutex);
      telemetry.emplace_back(name, std::move(props));
    };
  }
  std::vector<nlohmann::ordered_json> telemetry_named(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [n, p] : telemetry) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  // The take's events to the pages, as "name payload" lines ("sorv:level" left out).
  std::vector<std::string> trace() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) out.push_back(e.name + " " + e.payload.dump());
    return out;
  }
  void set_settings(const std::function<void(sorv_lib::Settings&)>& change) {
    std::lock_guard lock(mutex);
    change(settings);
  }
  // Holds what start-up reads from a settings file whose "proxy_url" is this JSON value
  // (the test's other settings are kept).
  void load_proxy_url(const std::string& json_value) {
    auto text = sorv_lib::write_settings_json(settings);
    ASSERT_TRUE(text);
    auto file = nlohmann::ordered_json::parse(*text);
    file["proxy_url"] = nlohmann::ordered_json::parse(json_value);
    write_file(dir.path() / "settings.json", file.dump());
    auto loaded = sorv_lib::load_settings(*mp.files, dir.path());
    ASSERT_TRUE(loaded);
    std::lock_guard lock(mutex);
    settings = *loaded;
  }
  // Runs the post-edit jobs the take started (the tests run them by hand).
  std::size_t post_edit_jobs() {
    std::lock_guard lock(mutex);
    return threads.size();
  }

  TempDir dir;
  sorv_lib::platform::MemoryPlatform mp;
  std::shared_ptr<sorv_lib::SessionStore> session =
      std::make_shared<sorv_lib::SessionStore>(mp.files, mp.protector);
  StandInAuth auth;
  StandInAuth::User user;
  StandInBackend backend;
  std::shared_ptr<sorv_lib::Runtime> runtime = std::make_shared<sorv_lib::Runtime>(2, 4);
  std::unique_ptr<sorv_lib::AuthSession> auth_session;
  sorv_lib::Relay relay;
  std::shared_ptr<sorv_lib::platform::RecordingAppHandle> app =
      std::make_shared<sorv_lib::platform::RecordingAppHandle>();
  std::shared_ptr<sorv_lib::HistoryStore> store;
  std::shared_ptr<TakeFields> fields = std::make_shared<TakeFields>();
  std::shared_ptr<RecordingBar> bar = std::make_shared<RecordingBar>();
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
  std::shared_ptr<sorv_lib::platform::MemoryDesktopWindows> windows =
      std::make_shared<sorv_lib::platform::MemoryDesktopWindows>();
  std::shared_ptr<sorv_lib::KeyStore> keys =
      std::make_shared<sorv_lib::KeyStore>(mp.credentials, *session);
  sorv_lib::desktop::LatchState latch;
  ManualTicker ticker;
  std::shared_ptr<sorv_lib::Take> take;

  mutable std::mutex mutex;
  sorv_lib::Settings settings;
  std::string lang = "en";
  std::vector<float> next_samples;
  std::shared_ptr<sorv_lib::dsp::SampleBuffer> last_buffer;
  std::shared_ptr<sorv_lib::audio::DeviceLoss> last_loss;
  std::string device = "Desk Mic (USB)";
  std::optional<std::string> missing_mic;
  std::optional<sorv_lib::AppError> open_error;
  std::optional<std::string> asked_mic;
  bool denied = false;
  bool meeting_busy = false;
  bool meeting_recording = false;
  bool tap_latch_live = false;
  std::atomic<bool> key_held{false};  // the primary hotkey is down
  std::atomic<int> key_checks{0};     // how often the take asked
  int main_window_shown = 0;
  int latched_events = 0;
  std::vector<std::function<void()>> threads;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> telemetry;
};

}  // namespace sorv_test
