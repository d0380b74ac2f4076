// What the meeting bodies take of the running application: the meeting environment made
// from the shared state (backend URL and token, the meeting slot, clock, files, the capture
// layer, the chosen microphone, the take markers). Used by the meeting commands and by the
// first-turn setup, which resumes the upload of audio earlier meetings left behind.
#pragma once

#include <memory>

#include "commands/context.h"
#include "meeting/running.h"

namespace sorv_lib::commands {

// The state is held weakly: tasks that outlive it find no backend URL and no token.
meeting::MeetingEnv meeting_env(const std::shared_ptr<CommandContext>& state);

}  // namespace sorv_lib::commands
