#include "dictation/take.h"

#include <future>
#include <thread>

#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "audio/vad.h"
#include "dictation/cleanup.h"
#include "dictation/latch_watcher.h"
#include "dictation/stt.h"
#include "dictation/take_audio.h"
#include "dictation/take_notices.h"
#include "dictation/take_spool.h"
#include "dictation/warm_up.h"
#include "ground/await_blocking.h"
#include "ground/runtime.h"
#include "ground/step_trace.h"
#include "ground/text.h"
#include "net/url_rules.h"

namespace sorv_lib {

namespace {

using std::chrono::milliseconds;

// A take recorded for this long that still holds less than kMinTakeSamples was not too short:
// its microphone delivered (almost) nothing.
constexpr std::chrono::seconds kSilentMicAfter{1};
constexpr milliseconds kNoticeFollowUp{5200};
// The longest the stop waits for the target's context: past it the upload goes without what
// only the focused element tells (the category, the character before the caret).
constexpr milliseconds kContextWait{100};

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

// The relay's take link: the counter and the notices, while the take lives.
class LinkOfTake final : public TakeLink {
 public:
  explicit LinkOfTake(std::weak_ptr<Take> take) : take_(std::move(take)) {}
  std::uint64_t current_take() const override {
    auto take = take_.lock();
    return take ? take->current_take() : 0;
  }
  bool take_is_current(std::uint64_t number) const override {
    auto take = take_.lock();
    return take && take->take_is_current(number);
  }
  void mark_notice_time() override {
    if (auto take = take_.lock()) take->mark_notice_time();
  }
  void schedule_follow_up(milliseconds delay) override {
    if (auto take = take_.lock()) take->schedule_follow_up(delay);
  }

 private:
  std::weak_ptr<Take> take_;
};

// The relay's options for this take: the settings' own, and what the target window tells
// (its kind, whether it is private, the character before the caret). A context read only in
// part (`complete` false) names no category: the element may have changed it.
RelayFormOptions form_options_for_target(const Settings& take_settings,
                                         const desktop::AppContext& context, bool complete) {
  const bool chat_casual = chat_casual_flag(context.kind, take_settings);
  const bool named = complete && (!context.exe.empty() || !context.class_name.empty());
  if (named) {
    spdlog::info("app category {} | chat register {}", desktop::app_kind_name(context.kind),
                 chat_casual ? "on" : "off");
  }
  RelayFormOptions options = relay_form_options(take_settings);
  options.fmt_chatcasual = chat_casual;
  // Chromium tells a private window only through its accessibility tree, not its title.
  const std::string& exe = context.table_exe.empty() ? context.exe : context.table_exe;
  options.no_store = is_private_window(exe, context.window_title) ||
                     is_private_window(exe, context.accessible_window_name);
  if (named) options.app_cat = std::string(desktop::app_kind_name(context.kind));
  if (context.char_before_caret) {
    options.caret =
        CaretContext{context.char_before_caret->text, context.char_before_caret->at_start};
  }
  return options;
}

}  // namespace

// The target of one take: read when it starts, refreshed when it stops. Both run on the
// blocking pool; the promises are kept until their jobs end, whoever waits.
struct Take::ContextRead {
  std::promise<desktop::TargetReading> start_promise;
  std::shared_future<desktop::TargetReading> started = start_promise.get_future().share();
  std::promise<desktop::TargetReading> refresh_promise;
  std::future<desktop::TargetReading> refreshed = refresh_promise.get_future();
};

std::shared_ptr<Take> Take::create(TakeServices services) {
  std::shared_ptr<Take> take(new Take(std::move(services)));
  take->services_.relay.take = take_link(take);
  if (!take->services_.relay.runtime) take->services_.relay.runtime = take->services_.runtime;
  return take;
}

Take::Take(TakeServices services) : services_(std::move(services)) {
  if (services_.files && !services_.data_dir.empty())
    spool_.emplace(services_.files, services_.data_dir);
  if (!services_.sleep) services_.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
  if (!services_.spawn_thread) {
    services_.spawn_thread = [](std::function<void()> job) {
      std::thread(std::move(job)).detach();
    };
  }
}

std::shared_ptr<TakeLink> take_link(const std::shared_ptr<Take>& take) {
  return std::make_shared<LinkOfTake>(take);
}

// ---- small helpers

void Take::spawn(asio::awaitable<void> task) {
  services_.runtime->co_spawn(std::move(task));
}

asio::awaitable<void> Take::pause(milliseconds delay) {
  if (services_.wait) {
    co_await services_.wait(delay);
  } else {
    co_await pause_for(delay);
  }
}

void Take::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  if (event == "sorv:state" && payload.is_string()) {
    std::lock_guard lock(shown_mutex_);
    shown_state_ = payload.get<std::string>();
  }
  if (services_.app) services_.app->emit_all(event, payload);
}

std::string Take::shown_state() const {
  std::lock_guard lock(shown_mutex_);
  return shown_state_;
}

void Take::telemetry(const std::string& name, nlohmann::ordered_json properties) {
  if (services_.telemetry) services_.telemetry(name, std::move(properties));
}

Settings Take::settings() const {
  return services_.settings ? services_.settings() : default_settings();
}

std::string Take::language() const {
  return services_.ui_language ? services_.ui_language() : "en";
}

void Take::hide_bar_if_idle() {
  if (services_.bar) services_.bar->hide_bar_if_idle();
}

bool Take::newer_take_busy(std::uint64_t take) const {
  if (counter_.load() == take) return false;
  if (recording()) return true;
  auto started = services_.slots.take_started.lock();
  return started && started->get().has_value();
}

void Take::show_idle_after(std::uint64_t take) {
  if (newer_take_busy(take)) return;
  emit("sorv:state", "idle");
  hide_bar_if_idle();
}

bool Take::recording() const {
  auto flag = services_.slots.recording.lock();
  return flag && flag->get();
}

bool Take::take_is_current(std::uint64_t take) const {
  return take == counter_.load() && recording();
}

std::optional<Take::Taken> Take::take_out(std::optional<std::uint64_t> only_take,
                                          bool clear_started) {
  auto slot = services_.slots.recorder.lock();
  auto flag = services_.slots.recording.lock();
  auto started = services_.slots.take_started.lock();
  if (!slot || !flag) return std::nullopt;
  std::lock_guard lock(slots_mutex_);
  // Checked again here, under the lock: a stop and a new start may have come in between.
  if (only_take && !take_is_current(*only_take)) return std::nullopt;
  std::optional<audio::Recorder> recorder = slot->with([](std::optional<audio::Recorder>& r) {
    std::optional<audio::Recorder> out = std::move(r);
    r.reset();
    return out;
  });
  flag->set(false);
  if (services_.bar) services_.bar->recording_changed();
  if (clear_started && started) started->set(std::nullopt);
  std::shared_ptr<LiveTakeFile> live = std::move(live_);
  live_.reset();
  if (!recorder) {
    drop_live_take(live);
    return std::nullopt;
  }
  return Taken{std::move(*recorder), counter_.load(), std::move(live)};
}

// ---- notices

void Take::mark_notice_time() {
  const auto now = services_.clock->now_monotonic();
  std::lock_guard lock(notice_mutex_);
  notice_time_ = now;
}

std::optional<platform::MonoTime> Take::notice_time() const {
  std::lock_guard lock(notice_mutex_);
  return notice_time_;
}

void Take::emit_error(const std::string& message) {
  mark_notice_time();
  emit("sorv:error", message);
}

void Take::emit_mic(const std::string& kind, const std::optional<std::string>& device,
                    bool repeated) {
  if (kind != "fallback") mark_notice_time();
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["kind"] = kind;
  payload["device"] = device ? nlohmann::ordered_json(*device) : nlohmann::ordered_json(nullptr);
  payload["lang"] = language();
  payload["repeated"] = repeated;
  emit("sorv:mic", payload);
}

void Take::schedule_follow_up(milliseconds delay) {
  const std::uint64_t take = counter_.load();
  const std::uint64_t generation = follow_up_generation_.fetch_add(1) + 1;
  spawn(follow_up_task(delay, take, generation));
}

asio::awaitable<void> Take::follow_up_task(milliseconds delay, std::uint64_t take,
                                           std::uint64_t generation) {
  auto self = shared_from_this();
  co_await pause(delay);
  // A newer take or a newer follow-up has the bar now.
  if (counter_.load() != take || follow_up_generation_.load() != generation) co_return;
  if (!recording()) hide_bar_if_idle();
}

// ---- start

asio::awaitable<Result<void>> Take::start_dictation() {
  auto self = shared_from_this();
  if (services_.meeting_busy && services_.meeting_busy()) {
    co_return fail(AppError::other("Wait for meeting processing to finish before dictating."));
  }
  if (recording()) co_return Result<void>{};
  if (services_.meeting_recording && services_.meeting_recording()) {
    spdlog::warn("dictation ignored: a meeting is recording");
    co_return Result<void>{};
  }
  const Settings s = settings();
  const std::optional<std::string> backend = backend_url(s);
  if (auto ready = check_ready_to_dictate(backend); !ready) co_return ready;

  {
    std::lock_guard lock(started_account_mutex_);
    started_account_ = services_.store ? services_.store->read_user_key() : std::nullopt;
  }
  // The target is read while the microphone opens and the user speaks, off the stop's path.
  auto context_read = start_context_read();
  std::optional<std::string> mic_id = s.mic_id;
  auto opened = co_await open_microphone(std::move(mic_id));
  if (!opened) {
    const AppError& error = opened.error();
    if (error.kind() != AppError::Kind::Audio || !audio::classify_mic_error(fmt_app_error(error))) {
      co_return fail(error);
    }
    show_no_microphone(error);
    co_return Result<void>{};
  }
  // A chosen microphone that is missing: the default one records instead.
  if (opened->missing_mic) emit_mic("fallback", opened->missing_mic, false);

  const std::shared_ptr<audio::DeviceLoss> loss = opened->loss;
  // What is said is on disk, about once a second, while the take records.
  std::shared_ptr<LiveTakeFile> live = begin_live_take(*opened, s);
  const std::optional<std::uint64_t> take = publish_take(std::move(*opened), live);
  if (!take) {  // the application is going away
    drop_live_take(live);
    co_return Result<void>{};
  }
  keep_context_read(*take, std::move(context_read));
  watch_device_loss(*take, loss);
  start_take_tasks(*take, backend);
  if (services_.bar) {
    if (auto shown = services_.bar->show_bar(); !shown) {
      spdlog::warn("sorv-bar show during start failed: {}", fmt_app_error(shown.error()));
    }
  }
  emit("sorv:state", "recording");
  if (services_.emit_latched) services_.emit_latched();
  co_return Result<void>{};
}

Result<void> Take::check_ready_to_dictate(const std::optional<std::string>& backend) {
  // A session in server mode, an own key otherwise.
  bool ready = false;
  if (backend) {
    ready = services_.has_session && services_.has_session();
  } else if (services_.keys) {
    ready =
        services_.keys->has_secret(Provider::Groq) || services_.keys->has_secret(Provider::OpenAi);
  }
  if (!ready && !backend) {
    // Own keys and none stored: signing in would not help.
    if (services_.show_main_window) services_.show_main_window();
    return fail(AppError::other(own_key_missing_notice(language())));
  }
  if (!ready) {
    emit("sorv:auth-expired", "no_session_for_dictation");
    if (services_.show_main_window) services_.show_main_window();
    return fail(AppError::other("not_signed_in: sign in to start dictating."));
  }
  // The access token travels only to a backend it may go to: refuse before recording.
  if (backend) {
    if (auto allowed = check_relay_url(*backend); !allowed) return fail(allowed.error());
  }
  return {};
}

asio::awaitable<Result<audio::Recorder>> Take::open_microphone(std::optional<std::string> mic_id) {
  auto self = shared_from_this();
  auto opener = services_.start_recorder;
  // (Every blocking job is a named local: g++ 12 mishandles lambda temporaries inside
  // co_await expressions.)
  auto open_job = [opener, mic_id]() {
    return opener ? opener(mic_id)
                  : Result<audio::Recorder>(fail(AppError::audio("no audio capture layer")));
  };
  co_return co_await await_blocking(*services_.runtime, std::move(open_job));
}

void Take::show_no_microphone(const AppError& error) {
  spdlog::warn("audio: no usable input device ({})", error.text());
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  props["detail"] = utf8_prefix(error.text(), 160);
  props["inputs"] = services_.count_inputs ? services_.count_inputs() : 0;
  telemetry("dictation.mic_unavailable", std::move(props));
  mark_notice_time();
  if (services_.bar) {
    if (auto shown = services_.bar->show_bar(); !shown) {
      spdlog::warn("sorv-bar show for mic notice failed: {}", fmt_app_error(shown.error()));
    }
  }
  emit_mic("no_device", std::nullopt, false);
  schedule_follow_up(kNoticeFollowUp);
}

std::optional<std::uint64_t> Take::publish_take(audio::Recorder recorder,
                                                std::shared_ptr<LiveTakeFile> live) {
  auto slot = services_.slots.recorder.lock();
  auto flag = services_.slots.recording.lock();
  auto started = services_.slots.take_started.lock();
  if (!slot || !flag) return std::nullopt;
  // In this order, under the lock: the number is this take's.
  std::lock_guard lock(slots_mutex_);
  // A take still in the slot is dropped with its capture (two starts that overlapped): what
  // it wrote goes with it.
  if (live_) drop_live_take(live_);
  live_ = std::move(live);
  slot->with([&](std::optional<audio::Recorder>& r) { r = std::move(recorder); });
  if (started) started->set(services_.clock->now_monotonic());
  flag->set(true);
  return counter_.fetch_add(1) + 1;
}

void Take::start_take_tasks(std::uint64_t take, const std::optional<std::string>& backend) {
  auto self = shared_from_this();
  spawn(LatchWatcher::watch(self, take, LatchWatcher::Kind::HandsFree));
  spawn(LatchWatcher::watch(self, take, LatchWatcher::Kind::Tap));
  spawn(take_limit_task(take));
  if (backend) {
    WarmWait wait;
    if (services_.wait) wait = services_.wait;
    spawn_warm_up(services_.relay, take, *backend, std::move(wait));
  }
}

asio::awaitable<void> Take::take_limit_task(std::uint64_t take) {
  auto self = shared_from_this();
  co_await pause(services_.take_limit);
  if (!take_is_current(take)) co_return;
  // A take this long would only grow until its upload fails: it is sent as it stands.
  spdlog::info("dictation: take reached the {}-minute limit - stopping and sending",
               std::chrono::duration_cast<std::chrono::minutes>(services_.take_limit).count());
  // A held take is cut while its key is still down.
  const bool key_down = services_.latch->load() == desktop::Latch::None && services_.hotkey_held &&
                        services_.hotkey_held();
  if (auto stopped = co_await stop_take(key_down); !stopped) {
    spdlog::warn("take limit stop failed: {}", fmt_app_error(stopped.error()));
    emit_error(fmt_app_error(stopped.error()));
  }
}

asio::awaitable<void> Take::continue_held_take() {
  auto self = shared_from_this();
  if (auto started = co_await start_dictation(); !started) {
    emit_error(fmt_app_error(started.error()));
  }
}

// ---- stop

asio::awaitable<Result<void>> Take::stop_dictation() {
  return stop_take(false);
}

asio::awaitable<Result<void>> Take::stop_take(bool key_down) {
  auto self = shared_from_this();
  Processed processed;
  Result<void> result = co_await run_take(processed, key_down);
  // The busy marker ends with the processing, unless a newer take has started since.
  if (processed.take && counter_.load() == *processed.take) {
    if (auto started = services_.slots.take_started.lock()) started->set(std::nullopt);
  }
  if (!result) {
    spdlog::warn("stop_recording failed: {}, resetting sorv-bar", fmt_app_error(result.error()));
    show_idle_after(processed.take.value_or(counter_.load()));
    // (Own keys need no session: their failures are no expired session.)
    if (backend_url(settings()) && services_.has_session && !services_.has_session()) {
      spdlog::warn("session token gone after dictation failure — emitting sorv:auth-expired");
      emit("sorv:auth-expired", fmt_app_error(result.error()));
    }
  }
  co_return result;
}

void Take::watch_device_loss(std::uint64_t take, const std::shared_ptr<audio::DeviceLoss>& loss) {
  if (!loss) return;
  // Called on the sound layer's thread: the stop runs on the runtime.
  loss->watch([weak = weak_from_this(), take](const std::string& error) {
    auto self = weak.lock();
    if (!self) return;
    spdlog::warn("audio: the microphone went away during take {}: {}", take, error);
    self->spawn(self->stop_after_device_loss(take));
  });
}

asio::awaitable<void> Take::stop_after_device_loss(std::uint64_t take) {
  auto self = shared_from_this();
  // Stopped already (the key came up meanwhile): that stop tells the user.
  if (!take_is_current(take)) co_return;
  if (auto stopped = co_await stop_take(false); !stopped) {
    emit_error(fmt_app_error(stopped.error()));
  }
}

bool Take::check_take_audio(const audio::RecordedAudio& recorded, const std::string& device,
                            std::uint32_t rate, bool device_lost) {
  const auto& stats = recorded.stats;
  const std::uint64_t duration_ms = whole_ms(recorded.duration);
  spdlog::info(
      "audio: levels {} @ {} Hz | peak {:.1f} | speech {:.1f} | noise {:.1f} | SNR {:.1f} dB | "
      "gain "
      "+{:.1f} dB | {:.1f}s",
      device, rate, stats.peak_dbfs, stats.active_dbfs, stats.noise_dbfs,
      stats.active_dbfs - stats.noise_dbfs, stats.gain_db,
      static_cast<double>(duration_ms) / 1000.0);
  const std::string key = mic_check::device_hash(device);
  auto profile = [&] { return mic_check::audio_profile(device, rate, stats, duration_ms); };
  const auto decision = mic_watch_.decide(
      key, stats, services_.clock->now_monotonic(),
      [&] { return services_.mic_access_denied && services_.mic_access_denied(); },
      holds_sparse_speech(recorded));
  switch (decision.verdict) {
    case mic_check::MicVerdict::Normal:
      if (decision.poor_levels) telemetry("dictation.audio_profile", profile());
      return true;
    case mic_check::MicVerdict::Blocked:
      telemetry("mic.blocked", profile());
      break;
    case mic_check::MicVerdict::Muted:
      telemetry("mic.muted", profile());
      break;
    case mic_check::MicVerdict::NoSound:
      if (decision.run >= 3) {
        auto props = profile();
        props["run"] = decision.run;
        telemetry("mic.no_sound", std::move(props));
      }
      break;
  }
  const std::string kind = mic_check::mic_verdict_kind(decision.verdict);
  spdlog::info("audio: {} (active {:.1f} dBFS on '{}', run {}); skipping upload", kind,
               stats.active_dbfs, device, decision.run);
  if (!device_lost) emit_mic(kind, device, decision.run >= 3);
  schedule_follow_up(kNoticeFollowUp);
  return false;
}

asio::awaitable<Result<void>> Take::run_take(Processed& processed, bool key_down) {
  auto self = shared_from_this();
  trace_step("take stops");
  if (!recording()) co_return Result<void>{};
  const TakeTrigger trigger = take_trigger(services_.latch->load());
  auto taken = take_out(std::nullopt, false);
  if (!taken) {
    emit("sorv:state", "idle");
    co_return Result<void>{};
  }
  processed.take = taken->take;
  // Cut at the limit with the key still held: the user speaks on, into the next take.
  if (key_down) spawn(continue_held_take());
  // The take's file has what it needs: the rest of the recording is in memory now.
  std::shared_ptr<LiveTakeFile> live = std::move(taken->live);
  if (live) live->stop();
  const std::string take_id = live ? live->take().id : std::string();
  const std::uint64_t mic_lead = mic_lead_ms(taken->recorder);
  auto context_read = refresh_context_read(taken->take);
  trace_step("take out");
  Settings take_settings = quick_take_settings(settings());
  const TakeMode mode = take_mode_of(take_settings);
  const std::shared_ptr<audio::DeviceLoss> loss = taken->recorder.loss;
  auto stopped = co_await stop_take_audio(std::move(taken->recorder), mode, taken->take, loss);
  if (!stopped) {
    // Not encodable: what was written while it recorded stays for the next start.
    end_flight(take_id);
    co_return fail(stopped.error());
  }
  if (!*stopped) {
    // Too short, or nothing said in it: nothing of it is kept.
    drop_live_take(live);
    co_return Result<void>{};
  }
  const TakeAudio& audio = **stopped;
  trace_step("audio back");
  // On disk already while it recorded: the final copy is written beside the upload, before
  // the wait for the target (it needs none of it).
  KeptCopy kept = keep_beside_upload(std::move(live), audio, mode);
  trace_step("kept copy started");

  // The microphone went away during the take: its notice is up (the judge showed it) and
  // stays on the bar instead of "transcribing"; what it captured goes on as a take stopped
  // at that moment.
  const bool device_lost = loss && loss->error();
  if (!device_lost) emit("sorv:state", "transcribing");
  const auto transcription_start = services_.clock->now_monotonic();
  const TargetContext target = co_await finish_context_read(std::move(context_read));
  trace_step("context");
  const bool terminal = target.context.kind == desktop::AppKind::Terminal;
  if (terminal) apply_terminal_adjustments(take_settings);
  RelayFormOptions options =
      form_options_for_target(take_settings, target.context, target.complete);
  Relay* relay = services_.relay.relay;
  const bool warm = relay && take_is_warm(*relay, counter_.load());
  if (relay) options.client_timing = relay->timing().client_timing_text(mic_lead, target.ms, warm);

  std::string ui_lang = language();
  Transcribed heard = co_await transcribe(audio.upload, mode, take_settings, std::move(options));
  trace_step("answer in");
  if (!heard.transcript) {
    AppError error = heard.transcript.error();
    co_return co_await end_failed_take(std::move(error), heard.refusal_status, std::move(kept),
                                       mode, take_id, std::move(ui_lang));
  }
  if (relay && mode == TakeMode::Relay) {
    relay->timing().record_relay_timing(services_.clock->now_monotonic() - transcription_start,
                                        heard.timings, relay->retry_code(), mic_lead, target.ms,
                                        warm);
  }

  // (Every coroutine argument is a named local moved in: g++ 12 mishandles temporaries
  // inside co_await expressions.)
  Delivery delivery{
      .trigger = trigger,
      .duration = audio.recorded.duration,
      .speech_ms = audio.speech_ms,
      .transcript = std::move(*heard.transcript),
      .settings = std::move(take_settings),
      .terminal = terminal,
      .caret = target.context.char_before_caret,
      .device_lost = device_lost,
      .kept_copy = std::move(kept),
      .kept = std::nullopt,
      .take_id = take_id,
      .take = taken->take,
  };
  co_await deliver_take(std::move(delivery));
  // A working exchange: takes kept from before may go now.
  resend_kept_takes();
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<TakeAudio>>> Take::stop_take_audio(
    audio::Recorder recorder, TakeMode mode, std::uint64_t take,
    std::shared_ptr<audio::DeviceLoss> loss) {
  auto self = shared_from_this();
  const std::string device = recorder.device_name;
  const std::uint32_t rate = recorder.sample_rate;
  const auto started_at = recorder.started_at;
  auto shared_recorder = std::make_shared<audio::Recorder>(std::move(recorder));
  TakeJudge judge = [this, device, rate, started_at, take,
                     loss = std::move(loss)](audio::RecordedAudio& recorded) {
    // Measured on the take's clock, like every other span of the take.
    recorded.duration = services_.clock->now_monotonic() - started_at;
    // The microphone went away during the take: the user is told at once, and what it
    // captured until then goes on as a take stopped at that moment.
    const bool device_lost = loss && loss->error();
    if (device_lost) emit_mic("no_device", std::nullopt, false);
    if (recorded.samples.size() >= kMinTakeSamples) {
      return check_take_audio(recorded, device, rate, device_lost);
    }
    if (device_lost) {
      schedule_follow_up(kNoticeFollowUp);
    } else if (recorded.duration >= kSilentMicAfter) {
      // The key was held, but no sound arrived: the user is told, like for a muted one, or
      // what they said would vanish without a word.
      spdlog::warn("audio: '{}' delivered {} samples in {} ms; nothing to transcribe", device,
                   recorded.samples.size(), whole_ms(recorded.duration));
      emit_mic("muted", device, false);
      schedule_follow_up(kNoticeFollowUp);
    } else {
      show_idle_after(take);  // too short to be anything
    }
    return false;
  };
  auto stop_job = [shared_recorder, mode, judge = std::move(judge)]() {
    return finish_take_audio(*shared_recorder, mode, judge);
  };
  auto stopped = co_await await_blocking(*services_.runtime, std::move(stop_job));
  co_return stopped;
}

Take::KeptCopy Take::keep_beside_upload(std::shared_ptr<LiveTakeFile> live, const TakeAudio& audio,
                                        TakeMode mode) {
  auto done = std::make_shared<std::promise<std::optional<KeptTake>>>();
  KeptCopy copy = done->get_future().share();
  if (!spool_ || !live) {
    done->set_value(std::nullopt);
    return copy;
  }
  KeptTake take = live->take();
  take.mode = mode;
  take.duration_ms = std::chrono::duration_cast<milliseconds>(audio.recorded.duration).count();
  take.speech_ms = audio.speech_ms;
  take.spoken_at_ms =
      std::chrono::duration_cast<milliseconds>(services_.clock->now_wall().time_since_epoch())
          .count();
  services_.runtime->spawn_blocking([self = shared_from_this(), live = std::move(live),
                                     take = std::move(take), upload = audio.upload, done] {
    // Its writer lets go of the file first: the raw samples are replaced next.
    live->wait_stopped();
    auto kept = self->spool_->finish(take, upload);
    if (!kept) {
      // The take goes on: a full disk must not stop the dictation itself.
      spdlog::error("keeping the take beside its upload failed: {}", fmt_app_error(kept.error()));
      done->set_value(std::nullopt);
      return;
    }
    done->set_value(std::move(*kept));
  });
  return copy;
}

asio::awaitable<std::optional<KeptTake>> Take::kept_copy(KeptCopy copy) {
  auto self = shared_from_this();
  if (!copy.valid()) co_return std::nullopt;
  if (copy.wait_for(std::chrono::seconds(0)) == std::future_status::ready) co_return copy.get();
  auto wait_job = [copy] { return copy.get(); };
  co_return co_await await_blocking(*services_.runtime, std::move(wait_job));
}

std::uint64_t Take::mic_lead_ms(const audio::Recorder& recorder) const {
  // Wall time since the microphone started that holds no audio.
  const std::uint64_t elapsed_ms = whole_ms(services_.clock->now_monotonic() - recorder.started_at);
  const auto recorded_ms = audio::recorded_duration(recorder);
  return elapsed_ms > recorded_ms ? elapsed_ms - recorded_ms : 0;
}

std::shared_ptr<Take::ContextRead> Take::start_context_read() {
  auto read = std::make_shared<ContextRead>();
  if (!services_.injector) {
    read->start_promise.set_value({});
    return read;
  }
  services_.runtime->spawn_blocking([read, injector = services_.injector] {
    try {
      read->start_promise.set_value(injector->read_target());
    } catch (...) {
      read->start_promise.set_exception(std::current_exception());
    }
  });
  return read;
}

void Take::keep_context_read(std::uint64_t take, std::shared_ptr<ContextRead> read) {
  std::lock_guard lock(context_mutex_);
  context_take_ = take;
  context_read_ = std::move(read);
}

std::shared_ptr<Take::ContextRead> Take::refresh_context_read(std::uint64_t take) {
  std::shared_ptr<ContextRead> read;
  {
    // Another take's read stays: a held take cut at its limit has its next take start meanwhile.
    std::lock_guard lock(context_mutex_);
    if (context_take_ == take) read = std::move(context_read_);
  }
  // A take whose start read nothing (a stop that overtook its start): read whole at the stop.
  const bool started = read != nullptr;
  if (!read) read = std::make_shared<ContextRead>();
  if (!services_.injector) {
    read->refresh_promise.set_value({});
    return read;
  }
  services_.runtime->spawn_blocking([read, started, injector = services_.injector] {
    try {
      std::optional<desktop::TargetReading> reading;
      if (started) {
        try {
          reading = read->started.get();  // seconds old as a rule; else this waits for it
        } catch (...) {
          reading.reset();  // the start's read failed: read whole below
        }
      }
      if (reading) {
        injector->refresh_target(*reading);
      } else {
        reading = injector->read_target();
      }
      trace_step("context refreshed");
      read->refresh_promise.set_value(std::move(*reading));
    } catch (...) {
      read->refresh_promise.set_exception(std::current_exception());
    }
  });
  return read;
}

asio::awaitable<Take::TargetContext> Take::finish_context_read(std::shared_ptr<ContextRead> read) {
  auto self = shared_from_this();
  const auto asked = services_.clock->now_monotonic();
  auto wait_job = [read](milliseconds limit) -> std::optional<desktop::TargetReading> {
    if (read->refreshed.wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
      return read->refreshed.get();
    } catch (...) {
      return std::nullopt;
    }
  };
  std::optional<desktop::TargetReading> reading;
  if (read->refreshed.wait_for(milliseconds(0)) == std::future_status::ready) {
    reading = wait_job(milliseconds(0));  // read already: no trip through the blocking pool
  } else {
    auto bounded_job = [wait_job] { return wait_job(kContextWait); };
    reading = co_await await_blocking(*services_.runtime, std::move(bounded_job));
  }
  TargetContext out;
  if (reading) {
    out.context = std::move(reading->context);
    out.ms = std::min<std::uint64_t>(whole_ms(services_.clock->now_monotonic() - asked),
                                     static_cast<std::uint64_t>(kContextWait.count()));
    spdlog::info("context: {} at the stop, waited {} ms",
                 desktop::target_refresh_name(reading->how), out.ms);
    co_return out;
  }
  // Not read in time (or the read failed): the window as the take's start saw it, which
  // still tells a private window or a terminal; nothing of the element.
  out.complete = false;
  out.ms = static_cast<std::uint64_t>(kContextWait.count());
  if (read->started.valid() &&
      read->started.wait_for(milliseconds(0)) == std::future_status::ready) {
    try {
      out.context = read->started.get().context;
    } catch (...) {
      out.context = desktop::AppContext{};
    }
  }
  out.context.char_before_caret.reset();
  spdlog::warn(
      "context: not read within {} ms of the stop; sent without the category and the "
      "text before the caret",
      kContextWait.count());
  co_return out;
}

asio::awaitable<Result<void>> Take::end_failed_take(AppError error, long refusal_status,
                                                    KeptCopy kept_copy_of, TakeMode mode,
                                                    std::string take_id, std::string ui_lang) {
  auto self = shared_from_this();
  std::optional<KeptTake> kept = co_await kept_copy(std::move(kept_copy_of));
  end_flight(take_id);
  if (error.kind() == AppError::Kind::Blocked && error.refusal()) {
    handle_refusal(services_.relay, *error.refusal());
    co_return Result<void>{};
  }
  // A service outage is told in words; the recording, when kept, is sent again later.
  if (!kept) co_return fail(outage_error_for_user(error, mode, false, ui_lang));
  if (refused_for_good(refusal_status)) {
    // Sending it again would only be refused again: it stays for the user, marked.
    kept->refused = fmt_app_error(error);
    auto mark_job = [this, k = *kept] { return spool_->update(k); };
    if (auto marked = co_await await_blocking(*services_.runtime, std::move(mark_job)); !marked) {
      spdlog::warn("marking the refused take failed: {}", fmt_app_error(marked.error()));
    }
  }
  {
    std::lock_guard lock(resend_mutex_);
    stranded_told_ = true;  // the error below names the folder
  }
  spdlog::warn("transcription failed; the take is kept in {}", kept->audio.string());
  if (outage_of(error, mode) != Outage::None) {
    co_return fail(outage_error_for_user(error, mode, true, ui_lang));
  }
  co_return fail(with_kept_note(refusal_error_for_user(error, mode, ui_lang), ui_lang));
}

asio::awaitable<Take::Transcribed> Take::transcribe(EncodedAudio audio, TakeMode mode,
                                                    const Settings& take_settings,
                                                    RelayFormOptions options) {
  auto self = shared_from_this();
  auto& runtime = *services_.runtime;
  const auto start = services_.clock->now_monotonic();
  Transcribed out{fail(AppError::other("not transcribed"))};
  if (mode == TakeMode::OwnKeys) {
    if (!services_.keys) {
      out.transcript = fail(AppError::missing_key("Groq or OpenAI"));
      co_return out;
    }
    SharedWav wav = audio.bytes;
    auto heard = co_await own_key_transcribe(runtime, *services_.keys, services_.provider_hosts,
                                             std::move(wav), take_settings.language);
    if (!heard) {
      out.transcript = fail(heard.error());
      co_return out;
    }
    spdlog::info("stt took {}", duration_text(services_.clock->now_monotonic() - start));
    Transcript transcript;
    transcript.raw = heard->text;
    transcript.language = heard->language;
    if (take_settings.polish_enabled && !heard->text.empty()) {
      transcript.polished =
          co_await cleanup_or_raw(runtime, *services_.keys, services_.provider_hosts, heard->text,
                                  take_settings.style, take_settings.mode);
    } else {
      transcript.polished = heard->text;
    }
    out.transcript = std::move(transcript);
    co_return out;
  }
  const std::optional<std::string> backend = backend_url(take_settings);
  if (!backend) {
    out.transcript = fail(AppError::other("Backend URL not configured"));
    co_return out;
  }
  auto answer = co_await relay_transcribe(services_.relay, std::move(audio), std::move(options),
                                          *backend, &out.refusal_status);
  if (!answer) {
    out.transcript = fail(answer.error());
    co_return out;
  }
  out.timings = answer->timings;
  out.transcript = Transcript{
      answer->raw, take_settings.polish_enabled ? answer->text : answer->raw, answer->language};
  co_return out;
}

KeptTake Take::new_kept_take(const Settings& take_settings) const {
  KeptTake take;
  take.id = new_take_id();
  {
    std::lock_guard lock(started_account_mutex_);
    if (started_account_) {
      take.account = *started_account_;
    } else {
      take.account = services_.store ? services_.store->read_user_key() : std::nullopt;
    }
  }
  take.mode = take_mode_of(take_settings);
  take.started_at_ms =
      std::chrono::duration_cast<milliseconds>(services_.clock->now_wall().time_since_epoch())
          .count();
  return take;
}

std::shared_ptr<LiveTakeFile> Take::begin_live_take(const audio::Recorder& recorder,
                                                    const Settings& take_settings) {
  if (!spool_ || !recorder.buffer) return nullptr;
  KeptTake take = new_kept_take(take_settings);
  take.device = recorder.device_name;
  {
    std::lock_guard lock(resend_mutex_);
    in_flight_.insert(take.id);
  }
  return spool_->begin(std::move(take), recorder.buffer, services_.spool_interval);
}

void Take::drop_live_take(const std::shared_ptr<LiveTakeFile>& live) {
  if (live) live->discard();
}

void Take::keep_recording_at_exit() {
  auto taken = take_out(std::nullopt, true);
  if (!taken) return;
  // Every sample the capture delivered is in its buffer once it has ended.
  audio::end_capture(taken->recorder);
  std::shared_ptr<LiveTakeFile> live = std::move(taken->live);
  if (!spool_ || !taken->recorder.buffer) return;
  // A take whose file could not be made at its start gets one now.
  if (!live) live = begin_live_take(taken->recorder, settings());
  auto flushed = live->flush_and_stop();
  end_flight(live->take().id);  // for the next batch, should the program go on after all
  if (!flushed) {
    spdlog::error("keeping the take that recorded at exit failed: {}",
                  fmt_app_error(flushed.error()));
    return;
  }
  spdlog::info("the take that recorded at exit is kept in {}", live->take().raw.string());
}

// ---- cancel and the bar's notice

void Take::cancel_recording() {
  // Out of the slot; the busy marker goes with it.
  auto taken = take_out(std::nullopt, true);
  if (auto started = services_.slots.take_started.lock()) started->set(std::nullopt);
  if (taken) {
    drop_live_take(taken->live);
    audio::end_capture(taken->recorder);
  }
  services_.latch->store(desktop::Latch::None);
  emit("sorv:state", "idle");
  hide_bar_if_idle();
}

asio::awaitable<void> Take::discard_take(std::uint64_t take) {
  auto self = shared_from_this();
  // The check is made again under the slots' lock: a take that was stopped and replaced by a
  // newer one since the watcher's tick is never thrown away.
  auto taken = take_out(take, true);
  if (!taken) co_return;
  drop_live_take(taken->live);
  auto recorder = std::make_shared<audio::Recorder>(std::move(taken->recorder));
  auto stop_job = [recorder] { return audio::stop_recorder(*recorder); };
  (void)co_await await_blocking(*services_.runtime, std::move(stop_job));
  services_.latch->store(desktop::Latch::None);
  emit_mic("no_sound", std::nullopt, false);
  schedule_follow_up(kNoticeFollowUp);
}

void Take::settle_bar_notice() {
  const auto notice = notice_time();
  if (recording()) return;
  if (auto started = services_.slots.take_started.lock(); started && started->get()) return;
  const auto now = services_.clock->now_monotonic();
  bool settle = !notice;
  if (notice && *notice <= now) {
    settle = std::chrono::duration_cast<std::chrono::seconds>(now - *notice).count() >= 2;
  }
  if (settle) hide_bar_if_idle();
}

}  // namespace sorv_lib
