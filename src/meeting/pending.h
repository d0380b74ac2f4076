// Meetings that stopped with audio still on this device. A stop that leaves segment files,
// lost audio or an unfinished meeting writes the record "pending.json" into the meeting's
// folder; a background retry (one at a time for the process) uploads the segment files of
// such folders in name order and, once none is left, finishes the meeting on what arrived and
// removes the folder. Nothing with a record is ever swept.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ground/error.h"
#include "meeting/running.h"
#include "platform/file_system.h"

namespace sorv_lib::meeting {

inline constexpr const char* kPendingFile = "pending.json";

struct PendingRecord {
  std::int64_t id = 0;
  std::string kind;             // "video_call", "in_person" ("unknown" after a crash)
  std::int64_t stopped_at = 0;  // Unix seconds
  bool audio_failed = false;    // some audio was lost: the meeting is finished on what arrived
  // The account that recorded it: its audio goes up only while that account is signed in.
  // None for a folder a crash left (the account is not known).
  std::optional<std::string> account;
  bool operator==(const PendingRecord&) const = default;
};

Result<void> write_pending_record(platform::FileSystem& files, const std::filesystem::path& dir,
                                  const PendingRecord& record);
// None when the folder holds no record or it does not read.
std::optional<PendingRecord> read_pending_record(platform::FileSystem& files,
                                                 const std::filesystem::path& dir);

// One pass over the pending folders: uploads, finishes, removes. A meeting another account
// recorded waits until that account is signed in again.
asio::awaitable<void> retry_pending_meetings(MeetingEnv env);

// The single-flight guard of the retry: a pass asked for while one runs makes that one go
// round once more instead of starting a second. Thread-safe.
class PendingRetry {
 public:
  void request(const MeetingEnv& env);
  // Waits until no pass runs or is due (tests); false on timeout.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  asio::awaitable<void> run(MeetingEnv env);

  std::mutex mutex_;
  std::condition_variable idle_;
  bool running_ = false;
  bool again_ = false;
};

// Asks env.pending for a pass (nothing when the environment has none).
void spawn_pending_retry(const MeetingEnv& env);

}  // namespace sorv_lib::meeting
