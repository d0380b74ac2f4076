// Ending a meeting: `stop_meeting` takes it out of the slot, stops its captures, cuts and
// uploads the last segments, retries the files still on disk and, when nothing is pending and
// no audio was lost, finishes it on the backend, loads the result and removes the folder;
// `cancel_meeting` throws it away. Both obey the operation flag and the meeting lock.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "ground/error.h"
#include "meeting/meeting.h"
#include "meeting/running.h"

namespace sorv_lib::meeting {

asio::awaitable<Result<Meeting>> stop_meeting(MeetingEnv env);
asio::awaitable<Result<void>> cancel_meeting(MeetingEnv env);

// Takes the registered meeting out and stops its captures, dropping what they hold since the
// last segment.
void stop_meeting_captures(MeetingSlot& slot);

// The exit path: takes the registered meeting out, stops its captures and keeps what they
// gathered since the last segment as segment files with a pending record, so that the next
// start uploads everything and finishes the meeting. Runs on the exiting thread; no network.
void keep_meeting_at_exit(const MeetingEnv& env);

// Deletes the meeting on the backend; after that a pending folder of that id goes too.
asio::awaitable<Result<void>> delete_meeting(const MeetingEnv& env, std::int64_t id);

}  // namespace sorv_lib::meeting
