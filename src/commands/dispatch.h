// The page command boundary: the table of every command a page may invoke by name, the
// choice between running a command at once on the event loop and spawning it on the async
// runtime, and the encoding of answers. The desktop shell (and the test harness) hands each
// page request to `dispatch_command` on its event-loop thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/context.h"

namespace sorv_lib::commands {

struct CommandAnswer {
  bool ok = false;
  // Compact JSON text: the result on success ("null" for none), or a JSON string holding
  // the error's display text on failure.
  std::string json;
};
// Sends the one answer of a request back to the calling page. Called exactly once, from the
// event-loop thread (at-once commands) or from a runtime thread (spawned commands).
using CommandReply = std::function<void(CommandAnswer)>;

struct CommandRequest {
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // normally an object of camelCase keys
  bool bytes_payload = false;   // the call carried raw bytes instead of a JSON value
  std::string window = "main";  // label of the calling window
  CommandReply reply;
};

// Runs the named command. True when the name is in the table: the request was answered
// (at-once commands, before this returns) or handed to a task that will answer. False when
// it is not: the request is dropped unanswered and the caller answers it with
// `command_not_found_text`. The name is matched exactly (byte for byte, case-sensitive).
bool dispatch_command(const std::shared_ptr<CommandContext>& context, CommandRequest request);
// The same for a caller without a window or byte payload.
bool dispatch_command(const std::shared_ptr<CommandContext>& context, const std::string& name,
                      nlohmann::json args, CommandReply reply);

// "Command {} not found": the shell's answer for a name that is not in the table.
std::string command_not_found_text(std::string_view name);

enum class CommandRuns { AtOnce, Spawned };
// How a command runs; none for a name that is not in the table.
std::optional<CommandRuns> command_runs(std::string_view name);
// Every command name, in table order.
std::span<const std::string_view> command_names();

// Answer encoding, shared by the command bodies.
CommandAnswer answer_value(const nlohmann::ordered_json& value);
CommandAnswer answer_error(const AppError& error);
inline CommandAnswer answer_null() {
  return {true, "null"};
}

}  // namespace sorv_lib::commands
