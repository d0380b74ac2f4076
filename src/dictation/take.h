// The dictation take, from the hotkey press to the delivered text: the start (refusals,
// microphone, publication of the take, its helper tasks), the stop that runs the take
// pipeline (stop and measure the recording, microphone checks, context of the target,
// transcription through the relay or the user's own keys, vocabulary, delivery, history row,
// post-edit check, final events), the ten-minute limit, the cancel and paste-last, and the
// notices every part of a take shows. The watchers that end a latched take are
// dictation/latch_watcher.h's.
//
// One Take per process, made by app/ at start-up (or by a test over doubles) and shared.
// Every operation may be called from any thread; the coroutines run on the runtime. The
// take counter, the notice time, the follow-up generation and the microphone check state
// are the take's own process-wide values; the recorder slot, the recording flag and the
// take start instant belong to the shared application state and are reached through
// TakeSlots while that state lives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "audio/mic_check.h"
#include "auth/keys.h"
#include "desktop/delivery.h"
#include "desktop/hotkey_handler.h"
#include "dictation/providers.h"
#include "dictation/relay.h"
#include "dictation/take_audio.h"
#include "dictation/take_rules.h"
#include "dictation/take_spool.h"
#include "ground/error.h"
#include "ground/locked.h"
#include "ground/runtime.h"
#include "platform/accessibility.h"
#include "platform/app_handle.h"
#include "platform/clock.h"
#include "platform/desktop_windows.h"
#include "platform/file_system.h"
#include "settings/settings.h"
#include "store/history_store.h"
#include "store/queries.h"

namespace sorv_lib {

// The bar windows as the take reaches them; app/ fills it.
class BarWindows {
 public:
  virtual ~BarWindows() = default;
  // One bar per monitor, placed and shown.
  virtual Result<void> show_bar() = 0;
  // Hides the bars unless the settings keep the idle pill on screen.
  virtual void hide_bar_if_idle() = 0;
  // The recording flag changed. Called under the take's lock: must not wait.
  virtual void recording_changed() {}
};

// Fields of the shared application state that the take works on. The state owns them; the
// take reaches them only while it lives (a missing state reads as "no take").
struct TakeSlots {
  std::weak_ptr<Locked<std::optional<audio::Recorder>>> recorder;         // the dictation slot
  std::weak_ptr<Locked<bool>> recording;                                  // a take records
  std::weak_ptr<Locked<std::optional<platform::MonoTime>>> take_started;  // the busy marker
};

// Suspends the calling coroutine for a while; tests step time by hand with their own.
using TakeWait = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// Sends a notice for the main window (an event and its payload, made when it goes out): held
// while its page does not listen yet, so a notice of the start-up is not lost.
using NoticePoster =
    std::function<void(std::string event, std::function<nlohmann::ordered_json()> payload)>;

// What a take uses of the process.
struct TakeServices {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::AppHandle> app;  // events to the pages
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::FileSystem> files;  // kept takes
  std::filesystem::path data_dir;               // empty: takes are not kept
  std::shared_ptr<HistoryStore> store;          // null: the database is not open
  std::shared_ptr<BarWindows> bar;
  std::shared_ptr<desktop::Injector> injector;             // delivery and the target's context
  std::shared_ptr<platform::DesktopWindows> windows;       // the foreground window
  std::shared_ptr<platform::Accessibility> accessibility;  // the post-edit check
  std::shared_ptr<KeyStore> keys;                          // own provider keys
  ProviderHosts provider_hosts;
  RelayEnv relay;  // its take link is set to this take
  TakeSlots slots;
  desktop::LatchState* latch = &desktop::process_latch();

  std::function<Settings()> settings;        // a snapshot
  std::function<std::string()> ui_language;  // "en", "es", "fr", "de", "pt" or "ja"
  TelemetrySink telemetry;
  std::function<bool()> has_session;  // a signed-in session with an access token
  // Opens the microphone (the chosen one, else the default) and returns once it records.
  std::function<Result<audio::Recorder>(std::optional<std::string>)> start_recorder;
  std::function<std::size_t()> count_inputs;  // usable capture devices
  std::function<bool()> mic_access_denied;    // the system refuses the microphone
  std::function<bool()> meeting_busy;         // a meeting start, stop or cancel runs
  std::function<bool()> meeting_recording;    // a meeting records
  std::function<void()> show_main_window;     // shown, restored and focused
  std::function<void()> emit_latched;         // "sorv:latched" of the hotkey handler
  std::function<bool()> primary_tap_latch;    // the status flag of the primary hotkey
  std::function<bool()> hotkey_held;          // the primary hotkey is down (a held take)
  // Starts a short-lived job (the post-edit check) on a new thread.
  std::function<void(std::function<void()>)> spawn_thread;
  std::function<void(std::chrono::milliseconds)> sleep;  // on the calling thread
  TakeWait wait;                                         // empty: a runtime timer
  std::chrono::milliseconds take_limit{std::chrono::minutes(10)};
  NoticePoster post_notice;  // empty: notices go out at once
  // How often a recording take's new samples are made durable, and how much is kept.
  std::chrono::milliseconds spool_interval{500};
  SpoolBounds spool_bounds;
};

class Take : public std::enable_shared_from_this<Take> {
 public:
  static std::shared_ptr<Take> create(TakeServices services);
  Take(const Take&) = delete;
  Take& operator=(const Take&) = delete;

  // Starts a take; success also when one already records, a meeting records or the
  // microphone is missing (then a notice is shown).
  asio::awaitable<Result<void>> start_dictation();
  // Runs the take pipeline to its end; success covers every ending shown as a notice.
  asio::awaitable<Result<void>> stop_dictation();
  // Ends the take without processing it: the audio is dropped, nothing is sent or stored.
  void cancel_recording();
  // The program ends while a take records: the recording stops and what the take's file does
  // not have yet is written to it, for the next start to finish and send. Blocks while it
  // writes.
  void keep_recording_at_exit();
  // Hides the bar after a notice has been up for 2 s, when no take runs.
  void settle_bar_notice();
  // Pastes the newest dictation again (a thread body).
  void paste_last();
  // Sends the takes kept on disk again, oldest first and one at a time, each only under the
  // account and mode it was spoken under; their texts go to the history (never to the focused
  // window) and the user is told once per batch. A take spoken in own-key mode with nobody
  // signed in is transcribed with the user's keys while nobody is signed in and its text
  // offered (the notice and paste-last), then its file goes. Takes found unfinished are
  // checked and encoded first; the folder is held to its bounds. Starts the batch on the
  // runtime and returns; a call while a batch runs makes it look again when it is done. The
  // future is ready once that batch has ended (its notice posted).
  std::shared_future<void> resend_kept_takes();

  // "sorv:error" with the message, after marking the notice time.
  void emit_error(const std::string& message);
  void mark_notice_time();
  std::optional<platform::MonoTime> notice_time() const;
  // "sorv:mic" {kind, device, lang, repeated}; every kind but "fallback" marks the notice time.
  void emit_mic(const std::string& kind, const std::optional<std::string>& device, bool repeated);
  // Returns the bar to rest after `delay` unless a newer take or follow-up comes first.
  void schedule_follow_up(std::chrono::milliseconds delay);

  // The take counter (0 before the first take) and whether `take` is current and recording.
  std::uint64_t current_take() const { return counter_.load(); }
  bool take_is_current(std::uint64_t take) const;
  bool recording() const;
  // The take state the pages were last sent ("idle" before the first take): sent again to a
  // bar page loaded anew, which starts out idle.
  std::string shown_state() const;

  // A latch watcher's discard of take `take`, when it is still the current one: its audio is
  // dropped and "no_sound" shown.
  asio::awaitable<void> discard_take(std::uint64_t take);
  // Suspends the calling coroutine on the take's time (the services' wait, else a timer).
  asio::awaitable<void> pause(std::chrono::milliseconds delay);
  void telemetry(const std::string& name, nlohmann::ordered_json properties);

  const TakeServices& services() const { return services_; }

 private:
  explicit Take(TakeServices services);

  // The start's steps. Refuses a take without a session (server mode) or a key (own keys),
  // or toward a backend the access token may not go to.
  Result<void> check_ready_to_dictate(const std::optional<std::string>& backend);
  asio::awaitable<Result<audio::Recorder>> open_microphone(std::optional<std::string> mic_id);
  // The "no_device" notice on the bar.
  void show_no_microphone(const AppError& error);
  // The recorder in its slot, the take marked started and recording; its number. None when
  // the application state is gone.
  std::optional<std::uint64_t> publish_take(audio::Recorder recorder,
                                            std::shared_ptr<LiveTakeFile> live);
  // The latch watchers, the take's limit and (server mode) the relay's warm-up.
  void start_take_tasks(std::uint64_t take, const std::optional<std::string>& backend);

  struct Processed {
    std::optional<std::uint64_t> take;  // the take run_take took out of the slot
  };
  // stop_dictation; `key_down`: the take's hotkey is still held (a held take cut at its
  // limit), so its text waits for the key to come up.
  asio::awaitable<Result<void>> stop_take(bool key_down);
  // The take pipeline: the take out of its slot, the recording stopped, checked, cut and
  // encoded, its kept copy written beside the upload, the target read, transcribed and
  // delivered.
  asio::awaitable<Result<void>> run_take(Processed& processed, bool key_down);
  // Returns once the primary hotkey is up (at most one take limit later).
  asio::awaitable<void> wait_for_key_release();
  // The microphone's lead: wall time since it started that holds no audio.
  std::uint64_t mic_lead_ms(const audio::Recorder& recorder) const;
  // The target's context: read whole on the blocking pool when the take starts, refreshed
  // there when it stops (while the audio is stopped and measured), waited for a bounded time.
  struct ContextRead;
  std::shared_ptr<ContextRead> start_context_read();
  // The start's read is kept for the take's stop.
  void keep_context_read(std::uint64_t take, std::shared_ptr<ContextRead> read);
  // At the stop: take `take`'s read (read whole now when there is none) and refresh it.
  std::shared_ptr<ContextRead> refresh_context_read(std::uint64_t take);
  struct TargetContext {
    desktop::AppContext context;
    std::uint64_t ms = 0;  // how long the stop waited for it
    // False: the refresh did not end within the bound. The context is then the window as
    // the take's start read it, without the element's part (caret, category).
    bool complete = true;
  };
  // The refreshed context, waited for at most the bound; empty without an injector.
  asio::awaitable<TargetContext> finish_context_read(std::shared_ptr<ContextRead> read);
  // The stop path on the blocking pool: the capture ended, the recording judged (too short,
  // microphone notices), cut and encoded for the mode. None when the take ended with a notice.
  // `loss` tells whether the microphone went away during the take: its notice then shows at
  // once.
  asio::awaitable<Result<std::optional<TakeAudio>>> stop_take_audio(
      audio::Recorder recorder, TakeMode mode, std::uint64_t take,
      std::shared_ptr<audio::DeviceLoss> loss);
  // The kept copy of a take: finished (its record, its encoded audio) on the blocking pool,
  // beside the upload; none when it cannot be kept (logged).
  using KeptCopy = std::shared_future<std::optional<KeptTake>>;
  KeptCopy keep_beside_upload(std::shared_ptr<LiveTakeFile> live, const TakeAudio& audio,
                              TakeMode mode);
  asio::awaitable<std::optional<KeptTake>> kept_copy(KeptCopy copy);
  // A take whose transcription failed: a refusal is shown, a kept take stays on disk (marked
  // when it would only be refused again); an outage is told in words, other errors name the
  // kept take's file.
  asio::awaitable<Result<void>> end_failed_take(AppError error, long refusal_status, KeptCopy kept,
                                                TakeMode mode, std::string take_id,
                                                std::string ui_lang);
  using Transcript = KeptTranscript;
  // One transcription of a take's samples: the relay or the own keys as the settings say.
  struct Transcribed {
    Result<Transcript> transcript;
    long refusal_status = 0;               // the relay's status when it refused the take
    std::optional<ServerTimings> timings;  // the relay's own timings
  };
  // The audio is sent as it is: encoded for `mode` (FLAC or WAV to the relay, WAV to the
  // own-key services).
  asio::awaitable<Transcribed> transcribe(EncodedAudio audio, TakeMode mode,
                                          const Settings& take_settings, RelayFormOptions options);
  // The take record that deliver_take works on.
  struct Delivery {
    TakeTrigger trigger = TakeTrigger::Held;
    std::chrono::nanoseconds duration{};
    std::uint32_t speech_ms = 0;  // in the spoken part
    Transcript transcript;
    Settings settings;
    bool terminal = false;
    // The character before the target's caret, as read when the take stopped.
    std::optional<desktop::CharBeforeCaret> caret;
    bool device_lost = false;      // the microphone went away and ended the take
    KeptCopy kept_copy;            // the take as kept on disk until its row is written
    std::optional<KeptTake> kept;  // that copy, once written
    std::string take_id;           // its id on disk; empty when takes are not kept
    std::uint64_t take = 0;        // its number
  };
  // The end of a take: vocabulary, typing, history row, post-edit check, final events.
  asio::awaitable<void> deliver_take(Delivery take);
  // What a take measured of itself, for its row and its telemetry.
  struct Figures {
    std::uint32_t speech_ms = 0;
    std::int64_t duration_ms = 0;
    std::int64_t words = 0;
  };
  // Types the text into the target; false (shown and reported) when it could not.
  asio::awaitable<bool> type_final_text(const std::string& final_text, const Delivery& take);
  // Telemetry for a latched take that ran far longer than the speech it holds.
  void report_runaway_take(TakeTrigger trigger, const Figures& figures);
  NewHistoryRow history_row(const Transcript& transcript, const std::string& final_text,
                            const Figures& figures) const;
  // Writes the row (the answer noted with the kept take first) and settles the kept copy; the
  // row id, or 0 when it could not be written and paste-last keeps the text instead. A typed
  // dictation the history could not take (full disk, no rights) leaves the user's notice in
  // `notice`.
  std::int64_t write_history_row(const NewHistoryRow& row, Delivery& take, bool delivered,
                                 std::optional<std::string>& notice);
  // The post-edit check of a typed take's row, on a thread of its own.
  void start_post_edit_check(const std::string& final_text, std::int64_t row_id);
  // After a very short held take by a new user, shows how to latch with a tap; whether shown.
  bool offer_quick_take_hint(TakeTrigger trigger, const Figures& figures);
  // Stores a delivered take's row once (a kept take by its id); the row id, 0 when not written.
  Result<std::int64_t> store_take_row(const NewHistoryRow& row,
                                      const std::optional<KeptTake>& kept);
  // The take is in the history (or needs no keeping): its files and receipt go.
  void release_kept(const KeptTake& kept);
  // A live take is done with its kept copy: a batch may send it again from now on.
  void end_flight(const std::string& take_id);
  // The file a take is written to while it records; none when takes are not kept. Its id is
  // in flight from now on.
  std::shared_ptr<LiveTakeFile> begin_live_take(const audio::Recorder& recorder,
                                                const Settings& take_settings);
  // The record of a take about to be kept: a new id, the account it started under, the mode.
  KeptTake new_kept_take(const Settings& take_settings) const;
  // The take's files go at once (cancelled, or nothing said in it); it stays in flight, so no
  // batch picks up what is left of it while its writer lets go.
  void drop_live_take(const std::shared_ptr<LiveTakeFile>& live);
  asio::awaitable<void> resend_batch(std::shared_ptr<std::promise<void>> done);
  // One kept take sent again; false when the batch should stop (the service is unreachable).
  struct Resent;
  asio::awaitable<Resent> resend_one(KeptTake kept);
  // A take of own-key mode spoken with nobody signed in, transcribed with the user's keys
  // while nobody is signed in: its text is offered, then its files go.
  asio::awaitable<Resent> offer_one(KeptTake kept);
  // The kept take's transcript, from its record or from a new transcription in its mode.
  asio::awaitable<Result<KeptTranscript>> transcript_of(KeptTake& kept, long* refusal_status);
  // An unfinished take measured, checked, cut and encoded as a stopped take is; none when
  // it held nothing to send (its files are gone then) or could not be finished.
  std::optional<KeptTake> finish_unfinished(KeptTake kept);
  // The batch's notices: what went to the history and what is offered, as one notice.
  void tell_recovered(std::size_t to_history, std::vector<std::string> offered);
  // A notice of the kept takes (an error notice), held until the main window listens.
  void post_error(std::function<std::string()> message);
  void post(std::string event, std::function<nlohmann::ordered_json()> payload);
  // False when the take ended with a microphone notice. `device_lost`: the take's device went
  // away and its notice is up already.
  bool check_take_audio(const audio::RecordedAudio& audio, const std::string& device,
                        std::uint32_t rate, bool device_lost);
  // Ends take `take` at once when its microphone goes away; what it captured goes on.
  void watch_device_loss(std::uint64_t take, const std::shared_ptr<audio::DeviceLoss>& loss);
  asio::awaitable<void> stop_after_device_loss(std::uint64_t take);
  asio::awaitable<void> follow_up_task(std::chrono::milliseconds delay, std::uint64_t take,
                                       std::uint64_t generation);
  asio::awaitable<void> take_limit_task(std::uint64_t take);
  // The next take of a held take cut at its limit: recording again at once.
  asio::awaitable<void> continue_held_take();
  void spawn(asio::awaitable<void> task);
  void emit(const std::string& event, const nlohmann::ordered_json& payload);
  Settings settings() const;
  std::string language() const;
  void hide_bar_if_idle();
  // A take newer than `take` has started and has not ended: the pages and the bar show it, so
  // the older take's end leaves them alone.
  bool newer_take_busy(std::uint64_t take) const;
  // The end of take `take`: "idle" to the pages and the bar put away, unless a newer take
  // has them.
  void show_idle_after(std::uint64_t take);

  // The take pulled out of the slot with the flag cleared, its number and its file; none when
  // the slot was empty.
  struct Taken {
    audio::Recorder recorder;
    std::uint64_t take = 0;
    std::shared_ptr<LiveTakeFile> live;
  };
  std::optional<Taken> take_out(std::optional<std::uint64_t> only_take, bool clear_started);

  TakeServices services_;
  // Held while a take is published and while one is taken out, so a take is always taken
  // together with its own number and its file.
  std::mutex slots_mutex_;
  std::shared_ptr<LiveTakeFile> live_;  // the file of the take in the slot
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<std::uint64_t> follow_up_generation_{0};
  mutable std::mutex shown_mutex_;
  std::string shown_state_ = "idle";
  mutable std::mutex notice_mutex_;
  std::optional<platform::MonoTime> notice_time_;
  mic_check::MicWatch mic_watch_;
  std::atomic<std::uint8_t> quick_take_notices_{0};

  // The newest dictation whose history row could not be written (or that was recovered with
  // nobody signed in), for paste-last.
  struct Unsaved {
    std::string text;
    std::optional<std::string> user_key;
    std::int64_t spoken_at_ms = 0;
  };
  // Keeps `text` for paste-last unless a newer dictation is kept there already.
  void keep_for_paste_last(Unsaved unsaved);
  std::mutex unsaved_mutex_;
  std::optional<Unsaved> unsaved_;

  std::optional<TakeSpool> spool_;  // none: takes are not kept
  // The target read when the latest take started, with that take's number.
  std::mutex context_mutex_;
  std::uint64_t context_take_ = 0;
  std::shared_ptr<ContextRead> context_read_;
  // The account active when the current recording started: what it says belongs to that
  // account even when a sign-out (or another account's sign-in) comes before the key is let go.
  mutable std::mutex started_account_mutex_;
  std::optional<std::optional<std::string>> started_account_;  // none: no recording started
  std::mutex resend_mutex_;
  bool resend_running_ = false;
  std::shared_ptr<std::promise<void>> resend_done_;  // of the running batch
  std::shared_future<void> resend_ended_;
  bool resend_again_ = false;
  bool stranded_told_ = false;       // kept takes that cannot go were reported
  std::set<std::string> in_flight_;  // kept takes a live take is still sending
  bool dropped_told_ = false;        // takes removed for the folder's bounds were reported

  // The recovered takes' notice not yet sent out (held until the main window listens).
  struct PendingRecovered {
    std::size_t to_history = 0;
    std::vector<std::string> offered;
    bool posted = false;
  };
  std::mutex recovered_mutex_;
  PendingRecovered recovered_;
};

// The take's link for the relay exchange and the warm-up.
std::shared_ptr<TakeLink> take_link(const std::shared_ptr<Take>& take);

}  // namespace sorv_lib
