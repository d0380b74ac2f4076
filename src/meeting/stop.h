// Ending a meeting: `stop_meeting` takes it out of the slot, stops its captures, cuts and
// uploads the last segments, retries the files still on disk and, when nothing is pending and
// no audio was lost, finishes it on the backend, loads the result and removes the folder;
// `cancel_meeting` throws it away. Both obey the operation flag and the meeting lock.
#pragma once

#include <cstdint>
#include <string_view>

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

// The exit and sign-out path: takes the registered meeting out, stops its captures and keeps
// what they gathered since the last segment as segment files with a pending record, so that
// the pending retry (the next start, or the account's next sign-in) uploads everything and
// finishes the meeting. `why` goes to the log. Runs on the calling thread; no network.
void set_meeting_aside(const MeetingEnv& env, std::string_view why);

// Deletes the meeting on the backend; after that a pending folder of that id goes too.
asio::awaitable<Result<void>> delete_meeting(const MeetingEnv& env, std::int64_t id);

}  // namespace sorv_lib::meeting
