/*
 * Cuts, keeps and uploads the minute-long audio segments of a recording meeting.
 * `meeting_rotation_task` wakes each interval, takes the meeting lock, drains both capture buffers
 * under the slot's write lock and passes each stream to `rotate_segment`, which encodes to FLAC,
 * writes the file atomically and uploads it through `upload_segment`. An uploaded file is deleted,
 * a passing failure leaves it for `retry_segment_files`, and a refusal clears the meeting's
 * `running` flag so the loop ends. The rotation counter written into the slot is the sequence
 * number the stop uses for its last segment.
 */
#include "meeting/segments.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "audio/encode.h"
#include "ground/runtime.h"
#include "net/multipart.h"

namespace sorv_lib::meeting {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRefusedText =
    "A meeting segment was refused. Pending audio remains on this device; the meeting is "
    "incomplete.";

}  // namespace

std::string segment_file_name(std::string_view stream, std::uint32_t seq) {
  // The number is zero-padded to five digits so that byte order of names matches numeric order,
  // e.g. ("them", 7) gives "seg-them-00007.flac".
  return fmt::format("seg-{}-{:05}.flac", stream, seq);
}

std::optional<SegmentName> parse_segment_file_name(const fs::path& file) {
  if (file.extension() != ".flac") return std::nullopt;
  const std::string stem = file.stem().string();
  if (!stem.starts_with("seg-")) return std::nullopt;
  // The stream is everything up to the first dash after "seg-": "seg-me-00007" gives stream "me"
  // and digits "00007", seq 7; a stream holding a dash leaves non-digits after it, and the name is
  // refused.
  const std::string rest = stem.substr(4);
  const auto dash = rest.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string_view digits = std::string_view(rest).substr(dash + 1);
  // A single leading plus sign is dropped before parsing, since from_chars does not accept one.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t seq = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return SegmentName{rest.substr(0, dash), seq};
}

std::optional<std::vector<fs::path>> segment_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  // An error partway through stops the listing and the files found so far are still returned, not
  // none.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".flac") out.push_back(it->path());
  }
  // Sorting by file name puts every "me" segment before every "them" segment, each in sequence
  // order up to 99999.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return out;
}

Result<bool> has_segment_files(const fs::path& dir) {
  const auto io = [](const std::error_code& ec) {
    return fail(AppError::io(fmt::format("{} (os error {})", ec.message(), ec.value())));
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io(ec);
    if (it->path().extension() == ".flac") return true;
  }
  // Also reports an error left by the last increment, so a listing cut short is never taken as an
  // empty folder.
  if (ec) return io(ec);
  return false;
}

bool is_refusal(long status) {
  // For example, 404 is a refusal, while 429 and 500 are not and leave the segment for a retry.
  return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

SegmentForm segment_form(std::span<const std::uint8_t> flac, std::uint32_t seq,
                         std::string_view stream, std::uint64_t offset_ms) {
  // Reserves room for the audio plus the framing of the four parts.
  MultipartForm form(flac.size() + 4 * kMultipartPartOverhead);
  form.add_file("file", "segment.flac", "audio/flac", flac);
  form.add_text("seq", std::to_string(seq));
  form.add_text("stream", stream);
  form.add_text("offset_ms", std::to_string(offset_ms));
  SegmentForm out;
  out.content_type = form.content_type();
  out.body = form.finish();
  return out;
}

asio::awaitable<UploadOutcome> upload_segment(const BackendEnv& env, std::int64_t id,
                                              std::string stream, std::uint32_t seq,
                                              std::uint64_t offset_ms,
                                              std::vector<std::uint8_t> flac) {
  using Kind = UploadOutcome::Kind;
  auto backend = co_await meeting_backend(env);
  if (!backend) co_return UploadOutcome{Kind::Failed, backend.error()};
  SegmentForm form = segment_form(flac, seq, stream, offset_ms);
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/meetings/{}/segment", backend->base, id);
  request.headers.emplace_back("Content-Type", form.content_type);
  request.body = std::move(form.body);
  request.max_body = 1 << 20;  // the answer body is only read for an error text
  auto answer = co_await meeting_request(env, *backend, std::move(request), kSegmentUploadTimeout);
  if (!answer) {
    co_return UploadOutcome{Kind::Failed, AppError::other(answer.error().text())};
  }
  auto body = meeting_error_text(*answer, "Could not upload part of the meeting");
  // A success answer means uploaded; any other answer is Rejected only for a refusal status,
  // otherwise Failed.
  if (body) co_return UploadOutcome{Kind::Uploaded, std::nullopt};
  co_return UploadOutcome{is_refusal(answer->status) ? Kind::Rejected : Kind::Failed, body.error()};
}

asio::awaitable<Result<void>> rotate_segment(const MeetingEnv& env, std::string stream,
                                             std::vector<std::int16_t> samples, fs::path dir,
                                             std::int64_t id, std::uint32_t seq,
                                             std::uint64_t offset_ms) {
  // No samples means no file and no upload; the sequence number is simply skipped for this stream.
  if (samples.empty()) co_return Result<void>{};
  // Captures are normalised to 16 kHz mono 16-bit before this point.
  auto flac = encode::encode_flac(samples, 16000);
  if (!flac) co_return fail(flac.error());
  const fs::path file = dir / segment_file_name(stream, seq);
  // This view reads the encoded bytes, so the write must come before they are moved into the
  // upload.
  const std::string_view bytes(reinterpret_cast<const char*>(flac->data()), flac->size());
  // A segment that cannot be kept on disk still goes up from memory: only when that fails too
  // is its audio lost.
  auto written = env.files->write_file_atomic(file, bytes);
  if (!written) {
    spdlog::warn("meeting: segment {} could not be kept on disk, uploading it from memory: {}", seq,
                 fmt_app_error(written.error()));
  }
  auto outcome = co_await upload_segment(env.backend, id, stream, seq, offset_ms, std::move(*flac));
  switch (outcome.kind) {
    case UploadOutcome::Kind::Uploaded:
      if (written) (void)env.files->remove(file);
      co_return Result<void>{};
    case UploadOutcome::Kind::Failed:
      // Neither on disk nor uploaded: the audio is lost, and the write's error is returned.
      if (!written) co_return fail(written.error());
      spdlog::warn("meeting: segment {} upload failed, kept on disk: {}", seq,
                   fmt_app_error(*outcome.error));
      co_return Result<void>{};
    // A refused segment's file, if written, stays on disk.
    case UploadOutcome::Kind::Rejected:
      break;
  }
  spdlog::warn("meeting: segment {} refused permanently, stopping: {}", seq,
               fmt_app_error(*outcome.error));
  // The read lock is enough because only the shared atomic flag changes, and only for the same
  // meeting.
  env.slot->read([id](const std::optional<RunningMeeting>& m) {
    if (m && m->id == id) m->running->store(false);
  });
  co_return fail(AppError::other(kRefusedText));
}

asio::awaitable<bool> retry_segment_files(const MeetingEnv& env, std::int64_t id, fs::path dir) {
  bool all_sent = true;
  auto files = segment_files(dir);
  if (!files) co_return false;
  for (const auto& file : *files) {
    auto name = parse_segment_file_name(file);
    if (!name) continue;  // not ours: it stays
    auto bytes = env.files->read_file(file);
    // An unreadable file is skipped without counting as a failure.
    if (!bytes) continue;
    std::vector<std::uint8_t> flac(bytes->begin(), bytes->end());
    auto outcome = co_await upload_segment(env.backend, id, name->stream, name->seq,
                                           std::uint64_t(name->seq) * 60000, std::move(flac));
    if (outcome.kind == UploadOutcome::Kind::Failed) {
      spdlog::warn("meeting: retry of segment {} failed: {}", name->seq,
                   fmt_app_error(*outcome.error));
      all_sent = false;
      continue;
    }
    (void)env.files->remove(file);
  }
  co_return all_sent;
}

void mark_rotation_failed(MeetingSlot& slot, std::int64_t id) {
  // The write lock is needed because `audio_failed` is a plain field.
  slot.write([id](std::optional<RunningMeeting>& m) {
    if (!m || m->id != id) return;
    m->audio_failed = true;
    m->running->store(false);
  });
}

asio::awaitable<void> meeting_rotation_task(MeetingEnv env, std::int64_t id, fs::path dir,
                                            std::shared_ptr<std::atomic<bool>> running) {
  MeetingSlot& slot = *env.slot;
  // Without an injected wait, `pause_for` sleeps on the runtime.
  const RotationWait wait = env.wait ? env.wait : RotationWait(pause_for);
  for (std::uint32_t count = 0;; ++count) {
    if (!running->load()) co_return;
    co_await wait(env.rotation_interval);
    // The wait happens before the lock; the lock is then held across both uploads, so a stop or
    // cancel waits for a rotation in flight.
    co_await slot.lock.lock();
    AsyncUnlock unlock(slot.lock);
    // The drain: each capture buffer is swapped for an empty one. The count moves on under the
    // same lock, so a meeting taken out meanwhile (the exit path takes no meeting lock) never
    // cuts its last segment under this segment's number.
    struct Drained {
      audio::NormalizedAudio me;
      std::optional<audio::NormalizedAudio> them;
    };
    auto drained = slot.write([&](std::optional<RunningMeeting>& m) -> std::optional<Drained> {
      // Checked again after the wait: the meeting may have been stopped, cancelled or replaced
      // meanwhile.
      if (!running->load() || !m || m->id != id) return std::nullopt;
      Drained d{audio::normalize_segment(*m->mic.buffer), std::nullopt};
      if (m->system) d.them = audio::normalize_segment(*m->system->buffer);
      // After rotations 0 and 1, `rotations` is 2, so a stop cuts its last segment as seq 2 at
      // offset 120000.
      m->rotations = count + 1;
      return d;
    });
    if (!drained) co_return;
    const std::uint64_t offset_ms = std::uint64_t(count) * 60000;
    auto me = co_await rotate_segment(env, "me", std::move(drained->me.samples), dir, id, count,
                                      offset_ms);
    if (!me) {
      spdlog::warn("meeting: rotation {} (me) failed: {}", count, fmt_app_error(me.error()));
      // This clears `running`, so the loop ends at its next check, after "them" has been tried.
      mark_rotation_failed(slot, id);
    }
    // "them" is tried even when "me" failed.
    if (drained->them) {
      auto them = co_await rotate_segment(env, "them", std::move(drained->them->samples), dir, id,
                                          count, offset_ms);
      if (!them) {
        spdlog::warn("meeting: rotation {} (them) failed: {}", count, fmt_app_error(them.error()));
        mark_rotation_failed(slot, id);
      }
    }
  }
}

void spawn_meeting_rotation(const MeetingEnv& env, std::int64_t id, fs::path dir,
                            std::shared_ptr<std::atomic<bool>> running) {
  // The task takes its own copy of the environment, so the caller's may go away.
  env.backend.runtime->co_spawn(meeting_rotation_task(env, id, std::move(dir), std::move(running)));
}

}  // namespace sorv_lib::meeting
