// Takes kept on disk are sent again: after start-up and after each delivered take, oldest
// first, one at a time, each through the same exchange as a live take. A kept take goes only
// under the account and the mode it was spoken under; its text goes to the history with the
// time it was spoken and is never typed into whatever window has the focus now. A take of
// own-key mode spoken with nobody signed in has no history: while nobody is signed in, it is
// transcribed with the user's keys and its text offered to the user (the notice, paste-last).
// Takes the program left unfinished are measured, checked, cut and encoded first, as their
// stop would have done; the folder is held to its bounds.
#include "dictation/take.h"

#include <spdlog/spdlog.h>

#include "audio/encode.h"
#include "audio/mic_check.h"
#include "audio/vad.h"
#include "dictation/take_audio.h"
#include "dictation/take_notices.h"
#include "dictation/take_rules.h"
#include "dictation/vocabulary.h"
#include "ground/await_blocking.h"
#include "ground/text.h"
#include "store/queries.h"

namespace sorv_lib {

namespace {

std::int64_t unix_ms(platform::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct Take::Resent {
  bool recovered = false;  // its text went to the history now
  bool go_on = true;       // false: the service cannot be reached now, try the rest later
  std::optional<std::string> offered;  // its text, offered to the user
};

std::shared_future<void> Take::resend_kept_takes() {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended = done->get_future().share();
  if (!spool_) {
    done->set_value();
    return ended;
  }
  {
    std::lock_guard lock(resend_mutex_);
    if (resend_running_) {
      resend_again_ = true;
      return resend_ended_;
    }
    resend_running_ = true;
    resend_done_ = done;
    resend_ended_ = ended;
  }
  spawn(resend_batch(std::move(done)));
  return ended;
}

void Take::end_flight(const std::string& take_id) {
  if (take_id.empty()) return;
  std::lock_guard lock(resend_mutex_);
  in_flight_.erase(take_id);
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

void Take::post(std::string event, std::function<nlohmann::ordered_json()> payload) {
  if (services_.post_notice) {
    services_.post_notice(std::move(event), std::move(payload));
  } else {
    emit(event, payload());
  }
}

void Take::post_error(std::function<std::string()> message) {
  post("sorv:error", [self = shared_from_this(), message = std::move(message)] {
    self->mark_notice_time();
    return nlohmann::ordered_json(message());
  });
}

void Take::tell_recovered(std::size_t to_history, std::vector<std::string> offered) {
  if (to_history == 0 && offered.empty()) return;
  {
    std::lock_guard lock(recovered_mutex_);
    recovered_.to_history += to_history;
    for (auto& text : offered) recovered_.offered.push_back(std::move(text));
    // A notice held for the main window takes in what later batches recover.
    if (recovered_.posted) return;
    recovered_.posted = true;
  }
  post("sorv:recovered", [self = shared_from_this()] {
    PendingRecovered told;
    {
      std::lock_guard lock(self->recovered_mutex_);
      told = std::move(self->recovered_);
      self->recovered_ = PendingRecovered{};
    }
    const std::string lang = self->language();
    std::string text;
    if (told.to_history > 0) text = recovered_notice(told.to_history, lang);
    if (!told.offered.empty()) {
      if (!text.empty()) text += ". ";
      text += offered_notice(told.offered.size(), lang);
    }
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["count"] = told.to_history + told.offered.size();
    payload["text"] = text;
    payload["texts"] = told.offered;
    self->mark_notice_time();
    return payload;
  });
}

asio::awaitable<void> Take::resend_batch(std::shared_ptr<std::promise<void>> done) {
  auto self = shared_from_this();
  auto& runtime = *services_.runtime;
  std::size_t recovered = 0;
  std::vector<std::string> offered;
  while (true) {
    auto list_job = [this] { return spool_->list(); };
    SpoolContents contents = co_await await_blocking(runtime, std::move(list_job));

    // The folder's bounds: the oldest go first, and the user hears how many went.
    std::vector<std::string> busy;
    {
      std::lock_guard lock(resend_mutex_);
      busy.assign(in_flight_.begin(), in_flight_.end());
    }
    const std::int64_t now_ms = unix_ms(services_.clock->now_wall());
    auto trim_job = [this, &contents, now_ms, busy] {
      for (const auto& left : contents.leftovers) (void)services_.files->remove(left);
      if (!contents.interrupted.empty()) {
        (void)services_.files->remove_stale_temp_files(spool_->folder(), contents.interrupted);
      }
      return spool_->trim_to_bounds(contents, now_ms, services_.spool_bounds, busy);
    };
    const std::size_t dropped = co_await await_blocking(runtime, std::move(trim_job));
    if (dropped > 0) {
      spdlog::warn("{} kept takes were removed to keep the folder within its bounds", dropped);
      post_error([self, dropped] {
        return dropped_notice(dropped, self->services_.spool_bounds, self->language());
      });
      auto relist_job = [this] { return spool_->list(); };
      contents = co_await await_blocking(runtime, std::move(relist_job));
    }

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
      post_error([self, stranded] { return stranded_notice(stranded, self->language()); });
    }

    for (auto& kept : contents.takes) {
      if (kept.refused) continue;
      {
        std::lock_guard lock(resend_mutex_);
        if (in_flight_.contains(kept.id)) continue;
      }
      if (kept.unfinished) {
        auto finish_job = [this, kept] { return finish_unfinished(kept); };
        auto finished = co_await await_blocking(runtime, std::move(finish_job));
        if (!finished) continue;
        kept = std::move(*finished);
      }
      // Only under the account and the mode it was spoken under; otherwise it waits. A take
      // spoken with nobody signed in has no history to go to: in own-key mode its text is
      // offered while nobody is signed in, through the relay it waits.
      const Settings now = settings();
      const std::optional<std::string> account =
          services_.store ? services_.store->read_user_key() : std::nullopt;
      Resent sent;
      if (kept.account && kept.account == account && kept.mode == take_mode_of(now)) {
        sent = co_await resend_one(std::move(kept));
      } else if (!kept.account && !account && kept.mode == TakeMode::OwnKeys) {
        sent = co_await offer_one(std::move(kept));
      } else {
        continue;
      }
      if (sent.recovered) ++recovered;
      if (sent.offered) offered.push_back(std::move(*sent.offered));
      if (!sent.go_on) break;
    }

    std::lock_guard lock(resend_mutex_);
    if (!resend_again_) {
      resend_running_ = false;
      break;
    }
    resend_again_ = false;
  }
  if (recovered > 0) spdlog::info("{} kept takes recovered into the history", recovered);
  if (!offered.empty()) spdlog::info("{} kept takes recovered and offered", offered.size());
  tell_recovered(recovered, std::move(offered));
  done->set_value();
}

std::optional<KeptTake> Take::finish_unfinished(KeptTake kept) {
  auto raw = spool_->raw_samples(kept);
  if (!raw) {
    spdlog::warn("unfinished take {} cannot be read: {}", kept.id, fmt_app_error(raw.error()));
    return std::nullopt;
  }
  audio::NormalizedAudio normalized = audio::normalize_samples(*raw);
  audio::RecordedAudio recorded;
  recorded.duration = std::chrono::milliseconds(normalized.samples.size() * 1000 / 16000);
  recorded.samples = std::move(normalized.samples);
  recorded.stats = normalized.stats;
  raw->clear();
  // The checks of a stopped take, without its notices: the user is long gone from it.
  TakeJudge judge = [this, &kept](audio::RecordedAudio& r) {
    if (r.samples.size() < kMinTakeSamples) return false;
    const auto decision = mic_watch_.decide(
        mic_check::device_hash(kept.device), r.stats, services_.clock->now_monotonic(),
        [] { return false; }, holds_sparse_speech(r));
    return decision.verdict == mic_check::MicVerdict::Normal;
  };
  auto finished = finish_take_audio(std::move(recorded), kept.mode, judge);
  if (!finished) {
    spdlog::warn("unfinished take {} could not be encoded: {}", kept.id,
                 fmt_app_error(finished.error()));
    return std::nullopt;
  }
  if (!*finished) {
    spdlog::info("unfinished take {} held nothing said; removed", kept.id);
    if (auto gone = spool_->remove(kept); !gone) {
      spdlog::warn("removing unfinished take {} failed: {}", kept.id, fmt_app_error(gone.error()));
    }
    return std::nullopt;
  }
  const TakeAudio& audio = **finished;
  kept.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(audio.recorded.duration).count();
  kept.speech_ms = audio.speech_ms;
  kept.spoken_at_ms = kept.started_at_ms + kept.duration_ms;
  auto written = spool_->finish(kept, audio.upload);
  if (!written) {
    spdlog::warn("unfinished take {} could not be kept finished: {}", kept.id,
                 fmt_app_error(written.error()));
    return std::nullopt;
  }
  spdlog::info("unfinished take {} finished: {} ms, {} ms of speech", kept.id, kept.duration_ms,
               kept.speech_ms);
  return std::move(*written);
}

asio::awaitable<Result<KeptTranscript>> Take::transcript_of(KeptTake& kept, long* refusal_status) {
  auto self = shared_from_this();
  auto& runtime = *services_.runtime;
  if (kept.transcript) co_return *kept.transcript;
  auto read_job = [this, kept]() -> Result<EncodedAudio> {
    auto audio = spool_->audio(kept);
    if (!audio) return audio;
    // Own-key services get WAV; a take kept as FLAC by an older version is converted.
    if (kept.mode == TakeMode::OwnKeys && kept.audio.extension() == ".flac") {
      auto samples = encode::decode_flac(*audio->bytes, 16000);
      if (!samples) return fail(samples.error());
      return encode_take(*samples, TakeMode::OwnKeys);
    }
    return audio;
  };
  auto audio = co_await await_blocking(runtime, std::move(read_job));
  if (!audio) {
    kept.refused = fmt_app_error(audio.error());
    spdlog::warn("kept take {} cannot be read: {}", kept.id, *kept.refused);
    auto mark_job = [this, kept] { return spool_->update(kept); };
    (void)co_await await_blocking(runtime, std::move(mark_job));
    post_error([self] { return unreadable_notice(self->language()); });
    co_return fail(audio.error());
  }
  const Settings take_settings = quick_take_settings(settings());
  Transcribed heard = co_await transcribe(std::move(*audio), kept.mode, take_settings,
                                          relay_form_options(take_settings));
  if (refusal_status) *refusal_status = heard.refusal_status;
  if (!heard.transcript) co_return fail(heard.transcript.error());
  kept.transcript = std::move(*heard.transcript);
  auto note_job = [this, kept] { return spool_->update(kept); };
  if (auto noted = co_await await_blocking(runtime, std::move(note_job)); !noted) {
    spdlog::warn("noting the answer with the kept take failed: {}", fmt_app_error(noted.error()));
  }
  co_return *kept.transcript;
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
    long refusal_status = 0;
    auto heard = co_await transcript_of(kept, &refusal_status);
    if (!heard) {
      if (kept.refused) co_return out;  // unreadable: marked and named
      const AppError& error = heard.error();
      if (refused_for_good(refusal_status)) {
        kept.refused = fmt_app_error(error);
        spdlog::warn("the service refused kept take {} for good: {}", kept.id, *kept.refused);
        auto mark_job = [this, kept] { return spool_->update(kept); };
        if (auto marked = co_await await_blocking(runtime, std::move(mark_job)); !marked) {
          spdlog::warn("marking the refused take failed: {}", fmt_app_error(marked.error()));
        }
        // The service's own words, if it gave some; its status and answer body stay in the log.
        post_error([self, reason = refusal_message(error)] {
          return refused_notice(reason, self->language());
        });
        co_return out;
      }
      // Unreachable, a server failure, no session or keys: the rest waits for the next try.
      spdlog::warn("sending kept take {} again failed: {}", kept.id, fmt_app_error(error));
      out.go_on = false;
      co_return out;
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

asio::awaitable<Take::Resent> Take::offer_one(KeptTake kept) {
  auto self = shared_from_this();
  Resent out;
  auto heard = co_await transcript_of(kept, nullptr);
  if (!heard) {
    if (kept.refused) co_return out;  // unreadable: marked and named
    // No key, or the provider cannot be reached: it waits for the next try.
    spdlog::warn("transcribing kept take {} with the own keys failed: {}", kept.id,
                 fmt_app_error(heard.error()));
    out.go_on = false;
    co_return out;
  }
  std::string text = heard->polished;
  if (services_.store) text = apply_vocabulary(*services_.store, std::move(text));
  if (!trim_unicode(text).empty()) {
    keep_for_paste_last(Unsaved{text, std::nullopt, kept.spoken_at_ms});
    out.offered = text;
  }
  // The text is with the user now (the notice, paste-last): the file has done its job.
  release_kept(kept);
  co_return out;
}

}  // namespace sorv_lib
