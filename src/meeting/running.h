// The recording meeting and its guards: the registered meeting (`RunningMeeting`, held in the
// application state's meeting slot), the meeting operation flag and the meeting lock that
// every start, stop, cancel and rotation obeys, the probe of the default audio output, the
// sweep of stale meeting folders, and `start_meeting`.
//
// Lock order: the operation flag, then the meeting lock (asynchronous: a waiting task holds no
// thread), then briefly, each alone and never across a request, the take markers and the
// slot's reader-writer lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "ground/async_mutex.h"
#include "ground/error.h"
#include "meeting/meeting.h"
#include "platform/audio_capture.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace sorv_lib::meeting {

using platform::MonoTime;

// The meeting that records now.
struct RunningMeeting {
  audio::Recorder mic;                         // stream "me"
  std::optional<audio::Recorder> system;       // stream "them": a video call's system audio
  std::string kind;                            // "video_call" or "in_person"
  std::filesystem::path dir;                   // its segment folder
  MonoTime started{};                          // when it was registered
  std::shared_ptr<std::atomic<bool>> running;  // segments are to be cut; shared with its rotation
  std::int64_t id = 0;
  std::uint32_t rotations = 0;         // rotations begun: the sequence number of the next segment
  bool audio_failed = false;           // a rotation failed
  std::optional<std::string> account;  // the user key signed in when it started
};

// The application state's meeting slot: the registered meeting behind a reader-writer lock,
// the meeting operation flag and the meeting lock. One per process; any thread.
class MeetingSlot {
 public:
  // Runs `f` on the registered meeting (an optional) under the read or the write lock.
  template <typename F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(meeting_);
  }
  template <typename F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(meeting_);
  }

  // Set while a start, stop or cancel runs (compare-and-set from false on entry).
  std::atomic<bool> operation{false};
  // Held by a start, stop or cancel to its end and by each rotation.
  AsyncMutex lock;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<RunningMeeting> meeting_;
};

// Clears the operation flag when a start, stop or cancel ends, whichever way.
class OperationFlag {
 public:
  // False when another operation holds the flag.
  static std::optional<OperationFlag> take(MeetingSlot& slot);
  OperationFlag(OperationFlag&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  OperationFlag(const OperationFlag&) = delete;
  OperationFlag& operator=(const OperationFlag&) = delete;
  ~OperationFlag();

 private:
  explicit OperationFlag(MeetingSlot& slot) : slot_(&slot) {}
  MeetingSlot* slot_;
};

// A start, stop or cancel: holds the operation flag, then the meeting lock, to its end (the
// lock is let go first).
class MeetingOperation {
 public:
  // "Wait for the meeting operation to finish." while another operation holds the flag; else
  // waits for the lock.
  static asio::awaitable<Result<MeetingOperation>> begin(MeetingSlot& slot);
  MeetingOperation(MeetingOperation&& other) noexcept
      : flag_(std::move(other.flag_)), locked_(std::exchange(other.locked_, nullptr)) {}
  MeetingOperation(const MeetingOperation&) = delete;
  MeetingOperation& operator=(const MeetingOperation&) = delete;
  ~MeetingOperation() {
    if (locked_) locked_->lock.unlock();
  }

 private:
  MeetingOperation(OperationFlag flag, MeetingSlot& slot)
      : flag_(std::move(flag)), locked_(&slot) {}
  OperationFlag flag_;
  MeetingSlot* locked_;
};

// What the dictation start asks (its `meeting_busy` and `meeting_recording` hooks): a start,
// stop or cancel runs; a meeting is registered.
bool meeting_operation_running(const MeetingSlot& slot);
bool meeting_registered(const MeetingSlot& slot);

// A meeting keeps the application busy: an operation runs, or a meeting registered less than
// 8 hours ago is held.
bool meeting_keeps_busy(const MeetingSlot& slot, MonoTime now);
// An operation runs or a meeting is registered (the cloud-processing switch stays on).
bool meeting_active(const MeetingSlot& slot);
// What the meetings view learns when it opens: null, or {id, kind, elapsed_ms}.
nlohmann::ordered_json meeting_state_json(const MeetingSlot& slot, MonoTime now);

// The dictation take's markers the meeting reads and writes (`capturing` and `busy_since`
// of the application state); app/ fills them.
struct TakeMarkers {
  std::function<bool()> capturing;
  std::function<std::optional<MonoTime>()> busy_since;
  std::function<void(std::optional<MonoTime>)> set_busy_since;
};

class PendingRetry;

// How the rotation waits between segments; tests step time by hand.
using RotationWait = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// What the meeting lifecycle takes of the process; app/ fills it, tests use doubles.
struct MeetingEnv {
  BackendEnv backend;
  std::shared_ptr<MeetingSlot> slot;
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::FileSystem> files;
  std::filesystem::path meetings_dir;                  // data folder / "meetings"
  audio::CaptureDeps capture;                          // the capture layer and the level events
  std::function<std::optional<std::string>()> mic_id;  // the chosen microphone (settings)
  // The signed-in account's user key (none when signed out); empty: not known.
  std::function<std::optional<std::string>()> account;
  // This build's lane's column of the feature matrix (`lane_features`).
  std::function<nlohmann::ordered_json()> lane_features;
  TakeMarkers take;
  std::chrono::milliseconds rotation_interval{60'000};
  RotationWait wait;                      // empty: a steady timer
  std::shared_ptr<PendingRetry> pending;  // uploads what earlier meetings left; may be null
};

// "headphones", "speakers" or "unknown": the form of the default playback device.
enum class OutputKind { Headphones, Speakers, Unknown };
const char* output_kind_name(OutputKind kind);
OutputKind default_output_kind(platform::AudioCapture* capture);

// Removes meeting folders last changed more than a day ago that hold neither segment files
// nor a pending record; a folder with segment files but no record (left by a crash) gets a
// record so that its audio is uploaded. Folders changed in the future and other entries stay.
// `now` is the file system's clock (tests pass their own).
void sweep_orphaned_segments(const std::filesystem::path& meetings_dir, platform::FileSystem& files,
                             std::filesystem::file_time_type now);

// Gives meeting folders that hold segment files but no pending record a record, so that the
// pending retry uploads them. Only while no meeting records or stops (the program's start).
void adopt_orphaned_segments(const std::filesystem::path& meetings_dir,
                             platform::FileSystem& files);

// Opens a meeting on the backend, prepares its folder, starts the captures, registers it and
// starts its rotation.
asio::awaitable<Result<void>> start_meeting(MeetingEnv env, std::string kind,
                                            std::optional<bool> participant_consent);

}  // namespace sorv_lib::meeting
