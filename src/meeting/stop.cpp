#include "meeting/stop.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "audio/encode.h"
#include "meeting/pending.h"
#include "meeting/segments.h"

namespace sorv_lib::meeting {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIncompleteText =
    "Meeting upload is incomplete. Pending audio remains on this device; the meeting has not "
    "been finalized.";
constexpr const char* kAudioFailedText =
    "Some meeting audio could not be saved or uploaded. This meeting has not been finalized; "
    "check pending audio before recording again.";

std::int64_t unix_now(const platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now_wall().time_since_epoch())
      .count();
}

// What a stop takes out of the slot.
struct Taken {
  std::int64_t id = 0;
  std::string kind;
  fs::path dir;
  std::uint32_t rotations = 0;
  bool audio_failed = false;
  std::optional<std::string> account;
  audio::NormalizedAudio me;
  std::optional<audio::NormalizedAudio> them;
};

// Takes the meeting out, stops its captures (joining their threads) and drains what they
// held; none when nothing records.
std::optional<Taken> take_out(MeetingSlot& slot, MonoTime now, bool drain) {
  return slot.write([&](std::optional<RunningMeeting>& m) -> std::optional<Taken> {
    if (!m) return std::nullopt;
    RunningMeeting meeting = std::move(*m);
    m.reset();
    meeting.running->store(false);
    Taken t;
    t.id = meeting.id;
    t.kind = meeting.kind;
    t.dir = meeting.dir;
    t.rotations = meeting.rotations;
    t.audio_failed = meeting.audio_failed;
    t.account = meeting.account;
    if (drain) {
      t.me = audio::normalize_segment(*meeting.mic.buffer);
      if (meeting.system) t.them = audio::normalize_segment(*meeting.system->buffer);
    }
    // What the captures gathered since the drain is dropped.
    (void)audio::stop_recorder(meeting.mic);
    if (meeting.system) (void)audio::stop_recorder(*meeting.system);
    if (drain) {
      spdlog::info("meeting {} ({}) stopped after {}s, {} segment(s) rotated", t.id, t.kind,
                   std::chrono::duration_cast<std::chrono::seconds>(now - meeting.started).count(),
                   t.rotations);
    }
    return t;
  });
}

// The last segments: both are written even when "me" fails; the first error counts.
asio::awaitable<std::optional<AppError>> write_last_segments(const MeetingEnv& env, Taken& taken) {
  const std::uint32_t seq = taken.rotations;
  const std::uint64_t offset_ms = std::uint64_t(seq) * 60000;
  std::optional<AppError> first_error;
  auto me = co_await rotate_segment(env, "me", std::move(taken.me.samples), taken.dir, taken.id,
                                    seq, offset_ms);
  if (!me) first_error = me.error();
  if (taken.them) {
    auto them = co_await rotate_segment(env, "them", std::move(taken.them->samples), taken.dir,
                                        taken.id, seq, offset_ms);
    if (!them && !first_error) first_error = them.error();
  }
  co_return first_error;
}

}  // namespace

asio::awaitable<Result<Meeting>> stop_meeting(MeetingEnv env) {
  // Once the stop has let go of the flag and the lock, what is pending gets another try.
  struct RetryAfter {
    const MeetingEnv& env;
    ~RetryAfter() { spawn_pending_retry(env); }
  } retry_after{env};
  MeetingSlot& slot = *env.slot;
  auto operation = co_await MeetingOperation::begin(slot);
  if (!operation) co_return fail(operation.error());

  auto taken = take_out(slot, env.clock->now_monotonic(), true);
  if (!taken) co_return fail(AppError::other("No meeting is recording."));
  // From here on every way out ends the busy time (before the lock goes).
  struct ClearBusy {
    const TakeMarkers& take;
    ~ClearBusy() {
      if (take.set_busy_since) take.set_busy_since(std::nullopt);
    }
  } clear_busy{env.take};

  bool audio_failed = taken->audio_failed;
  // Whatever way this stop fails, audio still on disk, lost audio or a meeting left
  // unfinished is recorded so that the pending retry completes it later.
  auto leave_pending = [&](const AppError& error) -> Result<Meeting> {
    PendingRecord record{taken->id, taken->kind, unix_now(*env.clock), audio_failed,
                         taken->account};
    if (auto written = write_pending_record(*env.files, taken->dir, record); !written) {
      spdlog::warn("meeting: could not keep meeting {} pending: {}", taken->id,
                   fmt_app_error(written.error()));
    }
    return fail(error);
  };

  const std::optional<AppError> final_error = co_await write_last_segments(env, *taken);
  if (final_error) {
    audio_failed = true;
    co_return leave_pending(*final_error);
  }

  // Files left by failed uploads are tried once more, in name order; any still left, or lost
  // audio, keeps the meeting pending.
  co_await retry_segment_files(env, taken->id, taken->dir);
  auto left = has_segment_files(taken->dir);
  if (!left) co_return leave_pending(left.error());
  if (*left) co_return leave_pending(AppError::other(kIncompleteText));
  if (audio_failed) co_return leave_pending(AppError::other(kAudioFailedText));

  // Finished on the backend and loaded; the meeting's folder goes.
  if (auto finished = co_await finish_remote_meeting(env.backend, taken->id); !finished) {
    co_return leave_pending(finished.error());
  }
  auto meeting = co_await fetch_meeting(env.backend, taken->id);
  if (!meeting) co_return fail(meeting.error());
  std::error_code ec;
  fs::remove_all(taken->dir, ec);
  co_return std::move(*meeting);
}

asio::awaitable<Result<void>> cancel_meeting(MeetingEnv env) {
  MeetingSlot& slot = *env.slot;
  auto operation = co_await MeetingOperation::begin(slot);
  if (!operation) co_return fail(operation.error());

  auto taken = take_out(slot, env.clock->now_monotonic(), false);
  if (!taken) co_return Result<void>{};  // nothing records: nothing to cancel
  if (env.take.set_busy_since) env.take.set_busy_since(std::nullopt);
  std::error_code ec;
  fs::remove_all(taken->dir, ec);
  auto deleted = co_await delete_remote_meeting(env.backend, taken->id);
  if (!deleted) co_return fail(deleted.error());
  co_return Result<void>{};
}

void stop_meeting_captures(MeetingSlot& slot) {
  (void)take_out(slot, MonoTime{}, false);
}

void set_meeting_aside(const MeetingEnv& env, std::string_view why) {
  auto taken = take_out(*env.slot, env.clock->now_monotonic(), true);
  if (!taken) return;
  bool audio_failed = taken->audio_failed;
  // The last segments go to disk only: the upload waits for the pending retry. A segment that
  // cannot be kept is lost audio, and the record says so.
  const auto keep = [&](std::string_view stream, std::vector<std::int16_t> samples) {
    if (samples.empty()) return;
    auto flac = encode::encode_flac(samples, 16000);
    Result<void> written =
        flac ? env.files->write_file_atomic(
                   taken->dir / segment_file_name(stream, taken->rotations),
                   std::string_view(reinterpret_cast<const char*>(flac->data()), flac->size()))
             : Result<void>(fail(flac.error()));
    if (!written) {
      audio_failed = true;
      spdlog::warn("meeting {}: the last segment ({}) could not be kept ({}): {}", taken->id,
                   stream, why, fmt_app_error(written.error()));
    }
  };
  keep("me", std::move(taken->me.samples));
  if (taken->them) keep("them", std::move(taken->them->samples));
  PendingRecord record{taken->id, taken->kind, unix_now(*env.clock), audio_failed, taken->account};
  if (auto written = write_pending_record(*env.files, taken->dir, record); !written) {
    spdlog::warn("meeting: could not keep meeting {} pending ({}): {}", taken->id, why,
                 fmt_app_error(written.error()));
    return;
  }
  spdlog::info("meeting {} was recording ({}): its audio is kept for a later upload", taken->id,
               why);
}

asio::awaitable<Result<void>> delete_meeting(const MeetingEnv& env, std::int64_t id) {
  auto deleted = co_await delete_remote_meeting(env.backend, id);
  if (!deleted) co_return fail(deleted.error());
  // Audio of that meeting still waiting for upload would only finish it again.
  const fs::path dir = env.meetings_dir / std::to_string(id);
  if (read_pending_record(*env.files, dir)) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  co_return Result<void>{};
}

}  // namespace sorv_lib::meeting
