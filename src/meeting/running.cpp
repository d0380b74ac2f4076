/*
 * Holds the state of the single meeting this process records, and starts it. MeetingSlot carries
 * an atomic operation flag, a lock and the optional RunningMeeting. MeetingOperation::begin takes
 * the flag first, refusing at once when another operation holds it, and only then waits for the
 * lock. start_meeting applies the lane's consent rule, takes the operation, and refuses while a
 * dictation or another meeting records. It then asks the backend for an id, sweeps stale folders,
 * makes this meeting's folder and opens the recorders, and only after all that registers the
 * meeting and spawns the rotation and the pending retry. Any failure after the backend created the
 * meeting removes the folder and deletes the remote meeting.
 */
#include "meeting/running.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ground/await_blocking.h"
#include "ground/json_reader.h"
#include "ground/untrusted_json.h"
#include "meeting/pending.h"
#include "meeting/segments.h"

namespace sorv_lib::meeting {

namespace fs = std::filesystem;

namespace {

// A meeting registered for eight hours or more stops counting as busy in meeting_keeps_busy.
constexpr std::chrono::hours kBusyMeetingLimit{8};
// A dictation busy for ten minutes or more no longer blocks a meeting start.
constexpr std::chrono::seconds kDictationInProgress{600};

// The id a meeting folder is named by.
std::optional<std::int64_t> folder_id(const fs::path& dir) {
  const std::string name = dir.filename().string();
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  // The whole name must parse. "12" gives 12, while "12a" or "notes" give none, and such a folder
  // never gets a record.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<OperationFlag> OperationFlag::take(MeetingSlot& slot) {
  bool expected = false;
  // Only the caller that turns false into true gets a flag. Any concurrent caller gets none.
  if (!slot.operation.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return std::nullopt;
  }
  return OperationFlag(slot);
}

OperationFlag::~OperationFlag() {
  // The release store pairs with the acquire in take, so what one holder wrote is visible to the
  // next holder.
  if (slot_) slot_->operation.store(false, std::memory_order_release);
}

asio::awaitable<Result<MeetingOperation>> MeetingOperation::begin(MeetingSlot& slot) {
  auto flag = OperationFlag::take(slot);
  // A second operation is refused at once rather than queued behind the lock.
  if (!flag) co_return fail(AppError::other("Wait for the meeting operation to finish."));
  co_await slot.lock.lock();
  co_return MeetingOperation(std::move(*flag), slot);
}

bool meeting_operation_running(const MeetingSlot& slot) {
  return slot.operation.load();
}

bool meeting_registered(const MeetingSlot& slot) {
  return slot.read([](const std::optional<RunningMeeting>& m) { return m.has_value(); });
}

bool meeting_keeps_busy(const MeetingSlot& slot, MonoTime now) {
  if (slot.operation.load()) return true;
  return slot.read([&](const std::optional<RunningMeeting>& m) {
    // An operation in progress always counts. A registered meeting counts only while it is younger
    // than the limit: one started 9 h ago gives false.
    return m && now - m->started < kBusyMeetingLimit;
  });
}

bool meeting_active(const MeetingSlot& slot) {
  return meeting_operation_running(slot) || meeting_registered(slot);
}

nlohmann::ordered_json meeting_state_json(const MeetingSlot& slot, MonoTime now) {
  struct Seen {
    std::int64_t id;
    std::string kind;
    MonoTime started;
  };
  // The fields are copied inside read, so the JSON is built outside the slot's access.
  auto seen = slot.read([](const std::optional<RunningMeeting>& m) -> std::optional<Seen> {
    if (!m) return std::nullopt;
    return Seen{m->id, m->kind, m->started};
  });
  // No meeting gives JSON null.
  if (!seen) return nullptr;
  nlohmann::ordered_json j;
  j["id"] = seen->id;
  j["kind"] = seen->kind;
  // Uses the monotonic clock: a start 90 s before now gives 90000.
  j["elapsed_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - seen->started).count();
  return j;
}

const char* output_kind_name(OutputKind kind) {
  switch (kind) {
    case OutputKind::Headphones:
      return "headphones";
    case OutputKind::Speakers:
      return "speakers";
    case OutputKind::Unknown:
      break;
  }
  return "unknown";
}

OutputKind default_output_kind(platform::AudioCapture* capture) {
  // No capture, no default device, or an unknown form all give Unknown.
  if (!capture) return OutputKind::Unknown;
  auto device = capture->default_output_device();
  if (!device) return OutputKind::Unknown;
  switch (device->output_form()) {
    case platform::OutputForm::Headphones:
      return OutputKind::Headphones;
    case platform::OutputForm::Speakers:
      return OutputKind::Speakers;
    case platform::OutputForm::Unknown:
      break;
  }
  return OutputKind::Unknown;
}

namespace {

// The meeting folders in `meetings_dir`, judged from each entry itself: a link is never
// followed, and never removed.
std::vector<fs::path> meeting_folders(const fs::path& meetings_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(meetings_dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    // Leaving links out here means the sweep's remove_all is never given a link.
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    out.push_back(it->path());
  }
  return out;
}

// True when the folder holds a pending record or segment files; segment files without a
// record (a meeting that never stopped: the program was killed, crashed, or ended during a
// stop) get one, so that the pending retry uploads them.
bool keep_pending_audio(const fs::path& dir, platform::FileSystem& files) {
  if (read_pending_record(files, dir)) return true;  // its audio is still to be uploaded
  auto segments = segment_files(dir);
  // A folder whose listing fails is treated like one without segments, so the sweep may remove it.
  if (!segments || segments->empty()) return false;
  // A folder whose name is not an id keeps its segments but gets no record, so the pending pass
  // never lists it.
  if (auto id = folder_id(dir)) {
    std::error_code ec;
    const auto changed = fs::last_write_time(dir, ec);
    const auto stopped =
        ec ? std::chrono::system_clock::now() : fs::file_time_type::clock::to_sys(changed);
    PendingRecord record{
        *id, "unknown",
        std::chrono::duration_cast<std::chrono::seconds>(stopped.time_since_epoch()).count(), true};
    // A failed write is silent and the function still returns true: the folder is kept and the
    // next scan tries again.
    if (auto written = write_pending_record(files, dir, record); written) {
      spdlog::info("meeting: segments left at {} are pending upload", dir.string());
    }
  }
  return true;
}

}  // namespace

void adopt_orphaned_segments(const fs::path& meetings_dir, platform::FileSystem& files) {
  // The same scan as the sweep, with no removal.
  for (const auto& dir : meeting_folders(meetings_dir)) (void)keep_pending_audio(dir, files);
}

void sweep_orphaned_segments(const fs::path& meetings_dir, platform::FileSystem& files,
                             fs::file_time_type now) {
  for (const auto& dir : meeting_folders(meetings_dir)) {
    if (keep_pending_audio(dir, files)) continue;
    std::error_code kind_ec;
    const auto changed = fs::last_write_time(dir, kind_ec);
    // A folder whose time cannot be read, or that is newer than now, is left alone.
    if (kind_ec || changed > now) continue;
    // The age is measured from the folder's last write: one holding neither record nor segments is
    // removed after 25 h and kept at 23 h.
    if (now - changed > std::chrono::seconds(86400)) {
      spdlog::info("meeting: sweeping orphaned segments at {}", dir.string());
      fs::remove_all(dir, kind_ec);
    }
  }
}

namespace {

// A start that fails after the backend made the meeting: the meeting goes there too (best
// effort), and so does its folder.
asio::awaitable<void> undo_start(const MeetingEnv& env, std::int64_t id, const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The folder goes first. A failed remote delete is only logged, and the start still reports its
  // own error.
  if (auto deleted = co_await delete_remote_meeting(env.backend, id); !deleted) {
    spdlog::warn("meeting: could not delete meeting {} after a failed start: {}", id,
                 fmt_app_error(deleted.error()));
  }
}

// The lane's rule: where it asks for it, the user confirms that the participants know.
Result<void> check_participant_consent(const MeetingEnv& env,
                                       std::optional<bool> participant_consent) {
  const auto caps = env.lane_features ? env.lane_features() : nlohmann::ordered_json::object();
  const auto confirm = caps.find("participantConfirm");
  // Without lane_features the caps are an empty object, so no confirmation is asked. When the lane
  // asks for one, both a missing value and false fail.
  if (confirm != caps.end() && confirm->is_boolean() && confirm->get<bool>() &&
      participant_consent != true) {
    return fail(AppError::other(
        "Confirm that participants have been informed and required recording permission "
        "obtained."));
  }
  return {};
}

// Neither a dictation that began less than ten minutes ago nor another meeting is running.
Result<void> check_nothing_recording(const MeetingEnv& env, MeetingSlot& slot) {
  const MonoTime now = env.clock->now_monotonic();
  if (env.take.capturing && env.take.capturing()) {
    // A capture without busy_since, or one busy for ten minutes or more, does not block.
    auto since = env.take.busy_since ? env.take.busy_since() : std::nullopt;
    if (since && now - *since < kDictationInProgress) {
      return fail(AppError::other("Finish the dictation you have in progress first."));
    }
  }
  if (slot.read([](const auto& m) { return m.has_value(); })) {
    return fail(AppError::other("A meeting is already recording."));
  }
  return {};
}

// The backend opens the meeting; its id.
asio::awaitable<Result<std::int64_t>> open_remote_meeting(const MeetingEnv& env,
                                                          const std::string& kind,
                                                          OutputKind output) {
  auto backend = co_await meeting_backend(env.backend);
  if (!backend) co_return fail(backend.error());
  nlohmann::ordered_json body;
  body["kind"] = kind;
  body["output_kind"] = output_kind_name(output);
  HttpRequest request;
  request.method = "POST";
  request.url = backend->base + "/meetings";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  auto answer =
      co_await meeting_request(env.backend, *backend, std::move(request), kMeetingCallTimeout);
  if (!answer) co_return fail(answer.error());
  auto text = meeting_error_text(*answer, "Could not start the meeting");
  if (!text) co_return fail(text.error());
  auto parsed = parse_untrusted_json(*text);
  if (!parsed) co_return fail(AppError::other("json: " + parsed.error().text()));
  std::optional<std::int64_t> id;
  if (parsed->is_object()) {
    // The id must be present as a 64-bit integer. Anything else, or a body that is not an object,
    // ends in the "no meeting id" error.
    if (auto read = json_reader::required_i64(*parsed, "id")) id = *read;
  }
  if (!id) co_return fail(AppError::other("Server did not return a meeting id"));
  co_return *id;
}

struct MeetingRecorders {
  audio::Recorder mic;
  std::optional<audio::Recorder> system;  // a video call's system audio, when it opened
};

// The microphone, and for a video call what the computer plays (the meeting goes on with the
// microphone alone when that cannot be opened).
asio::awaitable<Result<MeetingRecorders>> open_meeting_recorders(const MeetingEnv& env,
                                                                 const std::string& kind) {
  const auto mic_id = env.mic_id ? env.mic_id() : std::nullopt;
  // (Each blocking step is made a named awaitable first: g++ 12 mishandles temporaries with
  // destructors inside a co_await expression.)
  auto open_mic = await_blocking(*env.backend.runtime, [&env, mic_id] {
    return audio::start_recorder(env.capture, mic_id, false);
  });
  auto mic = co_await std::move(open_mic);
  // A failed microphone fails the start, while a failed loopback below only drops the system
  // audio.
  if (!mic) co_return fail(mic.error());
  MeetingRecorders recorders{.mic = std::move(*mic)};
  if (kind == "video_call") {
    auto open_loopback = await_blocking(*env.backend.runtime, [&env] {
      return audio::start_recorder(env.capture, std::nullopt, true);
    });
    auto loopback = co_await std::move(open_loopback);
    if (loopback) {
      recorders.system = std::move(*loopback);
    } else {
      spdlog::warn("meeting: system audio unavailable, recording mic only: {}",
                   fmt_app_error(loopback.error()));
    }
  }
  co_return recorders;
}

}  // namespace

asio::awaitable<Result<void>> start_meeting(MeetingEnv env, std::string kind,
                                            std::optional<bool> participant_consent) {
  if (auto consent = check_participant_consent(env, participant_consent); !consent) {
    co_return fail(consent.error());
  }
  // Only the exact kind records the system audio.
  if (kind != "video_call") kind = "in_person";

  MeetingSlot& slot = *env.slot;
  auto operation = co_await MeetingOperation::begin(slot);
  if (!operation) co_return fail(operation.error());
  // This check runs while the operation is held, so no other operation can register a meeting
  // between the check and the write below.
  if (auto free = check_nothing_recording(env, slot); !free) co_return fail(free.error());

  // The default output device (the sound server may take a moment).
  auto probe = await_blocking(*env.backend.runtime, [capture = env.capture.capture] {
    return default_output_kind(capture.get());
  });
  const OutputKind output = co_await std::move(probe);
  auto id = co_await open_remote_meeting(env, kind, output);
  // The backend has made nothing yet, so there is nothing to undo.
  if (!id) co_return fail(id.error());

  // Stale folders go; this meeting's folder is made.
  auto sweep = await_blocking(*env.backend.runtime, [&env] {
    // Runs before this meeting's folder exists. keep_pending_audio keeps every folder with a
    // record or segment files.
    sweep_orphaned_segments(env.meetings_dir, *env.files, fs::file_time_type::clock::now());
    return 0;
  });
  co_await std::move(sweep);
  const fs::path dir = env.meetings_dir / std::to_string(*id);
  // From here on, a failure also removes the folder and deletes the remote meeting.
  if (auto made = env.files->create_dirs(dir); !made) {
    co_await undo_start(env, *id, dir);
    co_return fail(made.error());
  }
  auto recorders = co_await open_meeting_recorders(env, kind);
  if (!recorders) {
    co_await undo_start(env, *id, dir);
    co_return fail(recorders.error());
  }

  // Registered; the rotation starts.
  auto running = std::make_shared<std::atomic<bool>>(true);
  const MonoTime started = env.clock->now_monotonic();
  slot.write([&](std::optional<RunningMeeting>& m) {
    m = RunningMeeting{.mic = std::move(recorders->mic),
                       .system = std::move(recorders->system),
                       .kind = kind,
                       .dir = dir,
                       .started = started,
                       .running = running,
                       .id = *id,
                       .account = env.account ? env.account() : std::nullopt};
  });
  // The dictation side is marked busy from the meeting's start time.
  if (env.take.set_busy_since) env.take.set_busy_since(started);
  spawn_meeting_rotation(env, *id, dir, running);
  spdlog::info("meeting {} ({}) started", *id, kind);
  // What earlier meetings left behind is uploaded meanwhile.
  spawn_pending_retry(env);
  co_return Result<void>{};
}

}  // namespace sorv_lib::meeting
