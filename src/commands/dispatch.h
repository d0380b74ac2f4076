// The page command boundary: decodes a command's named arguments, runs it on the event loop
// or as a task, and answers with its JSON result or the error's display text.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/state.h"

namespace sorv_lib::commands {

struct CommandAnswer {
  bool ok = false;
  nlohmann::json value;  // the result, or the error's display text as a JSON string
};
using CommandReply = std::function<void(CommandAnswer)>;

// Runs the command `name` with its JSON object of camelCase arguments. Commands that run at
// once answer before this returns, on the calling thread (the event loop); spawned commands
// answer later from a pool thread. `reply` is called exactly once.
void dispatch_command(const std::shared_ptr<AppState>& state, const std::string& name,
                      const nlohmann::json& args, CommandReply reply);

}  // namespace sorv_lib::commands
