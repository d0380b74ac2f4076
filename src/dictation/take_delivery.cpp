// The end of a take (vocabulary, injection, history row, post-edit check, final events, the
// quick-take hint) and paste-last, which delivers the newest dictation again.
#include "dictation/take.h"

#include <spdlog/spdlog.h>

#include "desktop/app_context.h"
#include "dictation/post_edit.h"
#include "dictation/take_notices.h"
#include "dictation/take_rules.h"
#include "dictation/vocabulary.h"
#include "ground/await_blocking.h"
#include "ground/step_trace.h"
#include "ground/text.h"
#include "store/queries.h"
#include "store/stats.h"

namespace sorv_lib {

namespace {

using std::chrono::milliseconds;

bool blank(std::string_view text) {
  return trim_unicode(text).empty();
}

// The pages' event for a delivered take: its row's figures and final text (the raw text, the
// language and the window title stay out).
nlohmann::ordered_json final_event(const NewHistoryRow& row, std::int64_t row_id, bool delivered) {
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["id"] = row_id;
  event["timestamp"] = row.timestamp;
  event["raw_text"] = "";
  event["polished_text"] = row.polished_text;
  event["language"] = "";
  event["app_context"] = "";
  event["duration_ms"] = row.duration_ms;
  event["speech_ms"] = row.speech_ms;
  event["word_count"] = row.word_count;
  event["edited_text"] = nullptr;
  event["edited_status"] = nullptr;
  event["delivered"] = delivered;
  return event;
}

}  // namespace

asio::awaitable<void> Take::deliver_take(Delivery take) {
  auto self = shared_from_this();
  trace_step("delivery starts");
  std::string final_text = take.transcript.polished;
  if (services_.store) final_text = apply_vocabulary(*services_.store, std::move(final_text));
  bool delivered = false;
  // The take's own key (a held take cut at its limit), or the key of a newer take the user
  // already holds: either way the keyboard belongs to the hotkey's grab until it comes up.
  if (!final_text.empty()) co_await wait_for_key_release();
  if (!final_text.empty()) {
    // The relay's service joins its text to what is before the caret; with own keys the take
    // does it, so two dictations into one field do not run together.
    const bool literal_terminal = take.terminal && take.settings.fmt_mode == FmtMode::Literal;
    const std::string typed = take_mode_of(take.settings) == TakeMode::OwnKeys
                                  ? join_to_caret(final_text, take.caret, literal_terminal)
                                  : final_text;
    delivered = co_await type_final_text(typed, take);
  }
  const Figures figures{
      .speech_ms = take.speech_ms,
      .duration_ms = std::chrono::duration_cast<milliseconds>(take.duration).count(),
      .words = static_cast<std::int64_t>(count_words(final_text)),
  };
  report_runaway_take(take.trigger, figures);
  // The history row: written whether or not the text could be typed. A take in which nothing
  // was heard is no dictation: it gets no row. The kept copy was written beside the upload;
  // the answer is noted with it first.
  take.kept = co_await kept_copy(std::move(take.kept_copy));
  const NewHistoryRow row = history_row(take.transcript, final_text, figures);
  std::int64_t row_id = 0;
  std::optional<std::string> unsaved_notice;
  if (!blank(final_text)) {
    row_id = write_history_row(row, take, delivered, unsaved_notice);
  } else {
    if (take.kept) release_kept(*take.kept);
    end_flight(take.take_id);
  }
  if (row_id >= 1 && delivered) start_post_edit_check(final_text, row_id);
  emit("sorv:final", final_event(row, row_id, delivered));
  // A take pressed meanwhile records or is transcribed: the pages keep showing it.
  if (!newer_take_busy(take.take)) {
    emit("sorv:state", "idle");
    if (take.device_lost) {
      // Its text is in: the notice of the microphone that went away stays a while longer.
      emit_mic("no_device", std::nullopt, false);
      schedule_follow_up(milliseconds(5200));
      co_return;
    }
  }
  if (unsaved_notice) {
    // After "idle", so the bar keeps it for its while.
    spdlog::warn("told the user: {}", *unsaved_notice);
    emit_error(*unsaved_notice);
    schedule_follow_up(milliseconds(5200));
    co_return;
  }
  const bool hinted = offer_quick_take_hint(take.trigger, figures);
  schedule_follow_up(hinted ? milliseconds(5200) : milliseconds(400));
}

asio::awaitable<void> Take::wait_for_key_release() {
  auto self = shared_from_this();
  if (!services_.hotkey_held) co_return;
  // While the hotkey is down the keyboard belongs to its grab: a paste goes nowhere, and typed
  // keys arrive with the hotkey's modifiers (shortcuts in the target) and end the next take.
  const auto give_up = services_.clock->now_monotonic() + services_.take_limit;
  while (services_.hotkey_held() && services_.clock->now_monotonic() < give_up) {
    co_await pause(milliseconds(100));
  }
}

asio::awaitable<bool> Take::type_final_text(const std::string& final_text, const Delivery& take) {
  auto self = shared_from_this();
  Result<void> injected = fail(AppError::inject("no text delivery in this process"));
  if (services_.injector) {
    // A named job: g++ 12 mishandles lambda temporaries inside co_await expressions.
    auto inject_job = [injector = services_.injector, text = final_text,
                       keep = take.settings.keep_clipboard, terminal = take.terminal]() {
      return injector->inject_text(text, keep, terminal);
    };
    injected = co_await await_blocking(*services_.runtime, std::move(inject_job));
  }
  if (injected) co_return true;
  spdlog::error("inject failed: {}", debug_app_error(injected.error()));
  std::string target;
  if (services_.windows) {
    target = unicode_lowercase(desktop::foreground_window_info(*services_.windows).facts.exe);
  }
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  props["detail"] = fmt_app_error(injected.error());
  props["target"] = target;
  telemetry("dictation.inject_failed", std::move(props));
  emit_error(fmt_app_error(injected.error()));
  co_return false;
}

void Take::report_runaway_take(TakeTrigger trigger, const Figures& figures) {
  // A latched take that ran far too long for the speech it holds.
  if (trigger == TakeTrigger::Held || figures.duration_ms < 60'000 ||
      static_cast<std::int64_t>(figures.speech_ms) * 10 >= figures.duration_ms) {
    return;
  }
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  props["latch"] = take_trigger_name(trigger);
  props["seconds"] = figures.duration_ms / 1000;
  props["speech_seconds"] = figures.speech_ms / 1000;
  props["words"] = figures.words;
  telemetry("mic.runaway_take", std::move(props));
}

NewHistoryRow Take::history_row(const Transcript& transcript, const std::string& final_text,
                                const Figures& figures) const {
  NewHistoryRow row;
  row.timestamp = services_.store ? services_.store->now_unix_seconds() : 0;
  row.raw_text = transcript.raw;
  row.polished_text = final_text;
  row.language = transcript.language;
  // The column is NOT NULL: no foreground window (or no title) is stored as an empty text, so
  // the row is still written.
  row.app_context = std::string();
  if (services_.windows) {
    row.app_context =
        utf8_fit_utf16(desktop::foreground_window_info(*services_.windows).facts.title, 255);
  }
  row.duration_ms = figures.duration_ms;
  row.speech_ms = figures.speech_ms;
  row.word_count = figures.words;
  return row;
}

std::int64_t Take::write_history_row(const NewHistoryRow& row, Delivery& take, bool delivered,
                                     std::optional<std::string>& notice) {
  if (take.kept && spool_) {
    // The answer goes with the kept take: a crash before the row needs no second upload.
    take.kept->transcript = take.transcript;
    if (auto noted = spool_->update(*take.kept); !noted) {
      spdlog::warn("noting the answer with the kept take failed: {}", fmt_app_error(noted.error()));
    }
  }
  Result<std::int64_t> written = store_take_row(row, take.kept);
  if (take.kept) {
    // In the history, or typed where no account can hold it: the kept copy has done its job.
    const bool no_account = !services_.store || !services_.store->read_user_key();
    if (written || (no_account && delivered)) release_kept(*take.kept);
  }
  end_flight(take.take_id);
  if (written) {
    std::lock_guard lock(unsaved_mutex_);
    unsaved_.reset();
    return *written;
  }
  spdlog::error("history insert failed (text was still delivered): {}",
                fmt_app_error(written.error()));
  telemetry("dictation.history_write_failed", {{"reason", fmt_app_error(written.error())}});
  // The database or the disk refused it (not a missing account, which has no history to hold
  // it): the user is told it is not there, and why.
  const auto kind = written.error().kind();
  if (delivered && (kind == AppError::Kind::Db || kind == AppError::Kind::Io)) {
    notice = history_not_saved_notice(write_failure_of(written.error()), language());
  }
  // Paste-last still offers it, to the same account only.
  if (!row.polished_text.empty()) {
    std::optional<std::string> key;
    if (services_.store) key = services_.store->read_user_key();
    const std::int64_t now_ms =
        std::chrono::duration_cast<milliseconds>(services_.clock->now_wall().time_since_epoch())
            .count();
    keep_for_paste_last(Unsaved{row.polished_text, key, now_ms});
  }
  return 0;
}

void Take::keep_for_paste_last(Unsaved unsaved) {
  std::lock_guard lock(unsaved_mutex_);
  if (unsaved_ && unsaved_->spoken_at_ms > unsaved.spoken_at_ms) return;
  unsaved_ = std::move(unsaved);
}

void Take::start_post_edit_check(const std::string& final_text, std::int64_t row_id) {
  // On a thread of its own: it waits and walks the target's accessibility tree.
  PostEditDeps deps;
  deps.accessibility = services_.accessibility;
  deps.store = services_.store;
  deps.telemetry = services_.telemetry;
  deps.sleep = services_.sleep;
  if (services_.windows) deps.pid = desktop::foreground_window_info(*services_.windows).facts.pid;
  try {
    services_.spawn_thread([deps = std::move(deps), text = final_text, row_id] {
      post_edit_thread(deps, text, row_id);
    });
  } catch (const std::exception& e) {
    spdlog::warn("post-edit check not started: {}", e.what());
  }
}

bool Take::offer_quick_take_hint(TakeTrigger trigger, const Figures& figures) {
  // After a very short held take by a new user: how to latch with a tap.
  const Settings now = settings();
  const bool short_take =
      figures.duration_ms < 1500 || (figures.speech_ms < 1200 && figures.words < 3);
  if (trigger != TakeTrigger::Held || !now.tap_latches || !services_.primary_tap_latch ||
      !services_.primary_tap_latch() || quick_take_notices_.load() >= 3 || !short_take ||
      !services_.store) {
    return false;
  }
  auto totals = history_totals(*services_.store);
  if (!totals || totals->total_count >= 6) return false;
  quick_take_notices_.fetch_add(1);
  emit_mic("quick_take", std::nullopt, false);
  return true;
}

Result<std::int64_t> Take::store_take_row(const NewHistoryRow& row,
                                          const std::optional<KeptTake>& kept) {
  if (!services_.store) return fail(AppError::db("the local database is not open"));
  if (!kept) return insert_history_row(*services_.store, row);
  auto stored = insert_history_row_once(*services_.store, row, kept->id, kept->account);
  if (!stored) return fail(stored.error());
  return stored->row_id;
}

void Take::paste_last() {
  // The newest row of the account; a newer dictation that could not be stored comes first.
  std::string text;
  std::optional<Unsaved> unsaved;
  {
    std::lock_guard lock(unsaved_mutex_);
    unsaved = unsaved_;
  }
  const std::optional<std::string> key =
      services_.store ? services_.store->read_user_key() : std::nullopt;
  if (unsaved && unsaved->user_key == key) {
    text = unsaved->text;
  } else {
    if (!services_.store) return;
    auto rows = recent_history_page(*services_.store, 1, 0);
    if (!rows) {
      spdlog::warn("paste-last failed: {}", fmt_app_error(rows.error()));
      emit_error(fmt_app_error(rows.error()));
      return;
    }
    if (rows->empty()) {
      spdlog::debug("paste-last: no history yet, ignoring");
      return;
    }
    const auto& newest = rows->front();
    text = newest.edited_text && !blank(*newest.edited_text) ? *newest.edited_text
                                                             : newest.polished_text;
  }
  if (blank(text)) {
    spdlog::debug("paste-last: last transcript is empty, ignoring");
    return;
  }
  const Settings s = settings();
  Result<void> injected = fail(AppError::inject("no text delivery in this process"));
  if (services_.injector) injected = services_.injector->inject_text(text, s.keep_clipboard, false);
  if (!injected) {
    spdlog::warn("paste-last failed: {}", fmt_app_error(injected.error()));
    emit_error(fmt_app_error(injected.error()));
    return;
  }
  telemetry("dictation.paste_last",
            {{"chars", static_cast<std::uint64_t>(utf8_to_utf32(text).size())}});
}

}  // namespace sorv_lib
