// Takes kept on disk are sent again: after start-up and after each delivered take, oldest
// first, one at a time, each through the same exchange as a live take. A kept take goes only
// under the account and the mode it was spoken under; its text goes to the history with the
// time it was spoken and is never typed into whatever window has the focus now.
#include "dictation/take.h"

#include <spdlog/spdlog.h>

#include "dictation/take_rules.h"
#include "dictation/vocabulary.h"
#include "ground/await_blocking.h"
#include "ground/text.h"
#include "store/queries.h"

namespace sorv_lib {

struct Take::Resent {
  bool recovered = false;  // its text went to the history now
  bool go_on = true;       // false: the service cannot be reached now, try the rest later
};

void Take::resend_kept_takes() {
  if (!spool_) return;
  {
    std::lock_guard lock(resend_mutex_);
    if (resend_running_) {
      resend_again_ = true;
      return;
    }
    resend_running_ = true;
  }
  spawn(resend_batch());
}

void Take::end_flight(const KeptTake& kept) {
  std::lock_guard lock(resend_mutex_);
  in_flight_.erase(kept.id);
}

void Take::release_kept(const KeptTake& kept) {
  if (!spool_) return;
  if (auto gone = spool_->remove(kept); !gone) {
    spdlog::warn("removing the kept take {} failed: {}", kept.id, fmt_app_error(gone.error()));
    return;
  }
  if (services_.store) {
    if (auto forgot = forget_take_receipt(*services_.store, kept.id); !forgot) {
      spdlog::warn("dropping the receipt of take {} failed: {}", kept.id,
                   fmt_app_error(forgot.error()));
    }
  }
}

asio::awaitable<void> Take::resend_batch() {
  auto self = shared_from_this();
  auto& runtime = *services_.runtime;
  std::size_t recovered = 0;
  while (true) {
    auto list_job = [this] { return spool_->list(); };
    SpoolContents contents = co_await await_blocking(runtime, std::move(list_job));

    // Once per run of the program, unless a failed take of this run already said so: what
    // is kept but cannot go is named to the user.
    std::size_t stranded = contents.unreadable;
    for (const auto& kept : contents.takes) stranded += kept.refused ? 1 : 0;
    bool tell_stranded = false;
    {
      std::lock_guard lock(resend_mutex_);
      tell_stranded = stranded > 0 && !stranded_told_;
      stranded_told_ = true;
    }
    if (tell_stranded) {
      spdlog::warn("{} kept takes cannot be sent again; they stay in {}", stranded,
                   spool_->folder().string());
      emit_error(stranded_notice(stranded, spool_->folder(), language()));
    }

    for (auto& kept : contents.takes) {
      if (kept.refused) continue;
      {
        std::lock_guard lock(resend_mutex_);
        if (in_flight_.contains(kept.id)) continue;
      }
      // Only under the account and the mode it was spoken under; otherwise it waits. A take
      // spoken with nobody signed in has no history to go to: sending it would only cost
      // another upload each time.
      const Settings now = settings();
      const std::optional<std::string> account =
          services_.store ? services_.store->read_user_key() : std::nullopt;
      if (!kept.account || kept.account != account || kept.mode != take_mode_of(now)) continue;
      Resent sent = co_await resend_one(std::move(kept));
      if (sent.recovered) ++recovered;
      if (!sent.go_on) break;
    }

    std::lock_guard lock(resend_mutex_);
    if (!resend_again_) {
      resend_running_ = false;
      break;
    }
    resend_again_ = false;
  }
  if (recovered > 0) {
    spdlog::info("{} kept takes recovered into the history", recovered);
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["count"] = recovered;
    payload["text"] = recovered_notice(recovered, language());
    mark_notice_time();
    emit("sorv:recovered", payload);
  }
}

asio::awaitable<Take::Resent> Take::resend_one(KeptTake kept) {
  auto self = shared_from_this();
  auto& runtime = *services_.runtime;
  Resent out;
  if (!services_.store) {
    out.go_on = false;
    co_return out;
  }
  // Stored before (the program ended between the row and the clean-up): only the clean-up.
  if (auto receipt = take_receipt(*services_.store, kept.id); receipt && *receipt) {
    release_kept(kept);
    co_return out;
  }

  if (!kept.transcript) {
    auto read_job = [this, kept] { return spool_->samples(kept); };
    auto samples = co_await await_blocking(runtime, std::move(read_job));
    if (!samples) {
      kept.refused = fmt_app_error(samples.error());
      spdlog::warn("kept take {} cannot be read: {}", kept.id, *kept.refused);
      auto mark_job = [this, kept] { return spool_->update(kept); };
      (void)co_await await_blocking(runtime, std::move(mark_job));
      emit_error(refused_notice(*kept.refused, kept.audio, language()));
      co_return out;
    }
    const Settings take_settings = quick_take_settings(settings());
    Transcribed heard =
        co_await transcribe(*samples, take_settings, relay_form_options(take_settings));
    if (!heard.transcript) {
      const AppError& error = heard.transcript.error();
      if (refused_for_good(heard.refusal_status)) {
        kept.refused = fmt_app_error(error);
        spdlog::warn("the service refused kept take {} for good: {}", kept.id, *kept.refused);
        auto mark_job = [this, kept] { return spool_->update(kept); };
        if (auto marked = co_await await_blocking(runtime, std::move(mark_job)); !marked) {
          spdlog::warn("marking the refused take failed: {}", fmt_app_error(marked.error()));
        }
        emit_error(refused_notice(*kept.refused, kept.audio, language()));
        co_return out;
      }
      // Unreachable, a server failure, no session or keys: the rest waits for the next try.
      spdlog::warn("sending kept take {} again failed: {}", kept.id, fmt_app_error(error));
      out.go_on = false;
      co_return out;
    }
    kept.transcript = std::move(*heard.transcript);
    auto note_job = [this, kept] { return spool_->update(kept); };
    if (auto noted = co_await await_blocking(runtime, std::move(note_job)); !noted) {
      spdlog::warn("noting the answer with the kept take failed: {}", fmt_app_error(noted.error()));
    }
  }

  NewHistoryRow row;
  row.timestamp = kept.spoken_at_ms / 1000;
  row.raw_text = kept.transcript->raw;
  row.polished_text = apply_vocabulary(*services_.store, kept.transcript->polished);
  row.language = kept.transcript->language;
  row.app_context = std::string();  // the window it was spoken into is not known now
  row.duration_ms = kept.duration_ms;
  row.speech_ms = kept.speech_ms;
  row.word_count = static_cast<std::int64_t>(count_words(row.polished_text));
  if (trim_unicode(row.polished_text).empty()) {
    // Nothing was heard in it: no dictation, no row.
    release_kept(kept);
    co_return out;
  }
  auto stored = insert_history_row_once(*services_.store, row, kept.id, kept.account);
  if (!stored) {
    spdlog::warn("storing kept take {} failed: {}", kept.id, fmt_app_error(stored.error()));
    out.go_on = false;
    co_return out;
  }
  release_kept(kept);
  out.recovered = stored->inserted;
  co_return out;
}

}  // namespace sorv_lib
