// What the dictation start needs to know of meetings, which live above this folder: whether a
// meeting start, stop or cancel runs (the start refuses) and whether a meeting records (no
// take starts). app/ fills the gate from the meeting slot (commands::meeting_gate); the take
// asks `meeting_allows_take` before it captures. Any thread.
#pragma once

#include <functional>

#include <spdlog/spdlog.h>

#include "ground/error.h"

namespace sorv_lib {

struct MeetingGate {
  std::function<bool()> operation_running;  // the meeting operation flag is set
  std::function<bool()> recording;          // a meeting is registered
};

// An error while a meeting operation runs; false (no take, a warning logged) while a meeting
// records; true when the take may start.
inline Result<bool> meeting_allows_take(const MeetingGate& gate) {
  if (gate.operation_running && gate.operation_running()) {
    return fail(AppError::other("Wait for meeting processing to finish before dictating."));
  }
  if (gate.recording && gate.recording()) {
    spdlog::warn("dictation: a meeting is recording; no take started");
    return false;
  }
  return true;
}

}  // namespace sorv_lib
