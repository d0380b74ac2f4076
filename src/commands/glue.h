// The glue of every wired command: reads the arguments, runs the body, encodes the answer.
// Each runs wholly on the thread the dispatcher chose (the event loop or a runtime thread).
#pragma once

#include <memory>

#include "app/state.h"
#include "commands/args.h"
#include "commands/dispatch.h"

namespace sorv_lib::commands {

// One request on its way through a command's glue.
struct CommandCall {
  std::shared_ptr<AppState> state;
  CommandRequest request;

  CommandArgs args() const {
    return CommandArgs(request.name, request.args, request.bytes_payload);
  }
};

using CommandGlue = CommandAnswer (*)(const CommandCall&);

// Encodes a body's outcome: the error's display text, or `encode(value)`.
template <typename T, typename Encode>
CommandAnswer answer_result(const Result<T>& result, Encode&& encode) {
  if (!result) return answer_error(result.error());
  return answer_value(encode(*result));
}
inline CommandAnswer answer_void(const Result<void>& result) {
  if (!result) return answer_error(result.error());
  return answer_null();
}

// Settings (settings_commands.cpp).
CommandAnswer glue_get_settings(const CommandCall& call);
CommandAnswer glue_update_settings(const CommandCall& call);

// Commands whose bodies sit in the dispatcher (inline_commands.cpp).
CommandAnswer glue_distribution_channel(const CommandCall& call);
CommandAnswer glue_is_msix_package(const CommandCall& call);
CommandAnswer glue_system_idle_seconds(const CommandCall& call);

}  // namespace sorv_lib::commands
