/*
 * Routes a page's command by name to its body and sends the body's answer through the request's
 * reply. A name is looked up in a constant table. At-once entries run on the calling thread and
 * reply before dispatch_command returns. Spawned entries move the request into a runtime task, a
 * coroutine for network-waiting bodies or a plain job otherwise, which replies when the body ends.
 * An unknown name returns false and leaves the reply uncalled; command_not_found_text gives its
 * text. answer_value and answer_error turn results into the flag-and-text answers.
 */
#include "commands/dispatch.h"

#include <array>

#include <fmt/format.h>

#include "commands/bodies.h"

namespace sorv_lib::commands {

namespace {

// Each command has one body: a plain one, or a coroutine one for spawned commands that wait on
// the network (the wait then suspends the task, never a pool thread).
struct CommandEntry {
  // A plain body chooses when it runs; async_body stays null, so dispatch never takes the
  // coroutine path for it.
  constexpr CommandEntry(std::string_view name, CommandRuns runs, CommandBody body)
      : name(name), runs(runs), body(body) {}
  // A coroutine body is always spawned and body stays null. Since only this constructor sets
  // async_body, every at-once entry has a plain body.
  constexpr CommandEntry(std::string_view name, AsyncCommandBody async_body)
      : name(name), runs(CommandRuns::Spawned), async_body(async_body) {}

  // With a duplicate name, find_command returns the earlier entry.
  std::string_view name;
  // Only Spawned entries reach the runtime; AtOnce ones run inside dispatch_command.
  CommandRuns runs;
  CommandBody body = nullptr;
  AsyncCommandBody async_body = nullptr;
};

// Every command a page may invoke. Names are matched exactly; 60 run at once on the event
// loop, 38 are spawned on the async runtime.
constexpr CommandEntry kCommands[] = {
    {"get_settings", CommandRuns::AtOnce, command_get_settings},
    {"update_settings", CommandRuns::Spawned, command_update_settings},
    {"backend_url", CommandRuns::AtOnce, command_backend_url},
    {"cycle_quick_mode", CommandRuns::AtOnce, command_cycle_quick_mode},
    {"hotkey_status", CommandRuns::AtOnce, command_hotkey_status},
    {"pause_hotkeys", CommandRuns::AtOnce, command_pause_hotkeys},
    {"resume_hotkeys", CommandRuns::AtOnce, command_resume_hotkeys},
    {"set_launch_at_startup", CommandRuns::Spawned, command_set_launch_at_startup},
    {"get_launch_at_startup", CommandRuns::AtOnce, command_get_launch_at_startup},
    {"set_tray_language", CommandRuns::Spawned, command_set_tray_language},
    {"ui_language", CommandRuns::AtOnce, command_ui_language},
    {"platform_caps", CommandRuns::AtOnce, command_platform_caps},
    {"first_view_painted", CommandRuns::AtOnce, command_first_view_painted},
    {"distribution_channel", CommandRuns::AtOnce, command_distribution_channel},
    {"is_msix_package", CommandRuns::AtOnce, command_is_msix_package},
    {"system_idle_seconds", CommandRuns::AtOnce, command_system_idle_seconds},
    {"start_signin", CommandRuns::AtOnce, command_start_signin},
    {"cancel_signin", CommandRuns::AtOnce, command_cancel_signin},
    {"signin_password", command_signin_password},
    {"signin_with_saved_account", command_signin_with_saved_account},
    {"save_credentials", CommandRuns::AtOnce, command_save_credentials},
    {"list_saved_accounts", CommandRuns::AtOnce, command_list_saved_accounts},
    {"forget_account", CommandRuns::AtOnce, command_forget_account},
    {"sign_out", CommandRuns::AtOnce, command_sign_out},
    {"refresh_session", command_refresh_session},
    {"signup_locale", command_signup_locale},
    {"debug_keychain", CommandRuns::AtOnce, command_debug_keychain},
    {"set_password", command_set_password},
    {"hydrate_identity", command_hydrate_identity},
    {"set_api_key", CommandRuns::Spawned, command_set_api_key},
    {"has_api_key", CommandRuns::Spawned, command_has_api_key},
    {"test_api_key", command_test_api_key},
    {"test_connection", command_test_connection},
    {"open_external_url", CommandRuns::AtOnce, command_open_external_url},
    {"mac_permissions", CommandRuns::AtOnce, command_mac_permissions},
    {"request_accessibility", CommandRuns::AtOnce, command_request_accessibility},
    {"request_microphone", CommandRuns::AtOnce, command_request_microphone},
    {"open_privacy_settings", CommandRuns::AtOnce, command_open_privacy_settings},
    {"device_machine_id", CommandRuns::AtOnce, command_device_machine_id},
    {"is_busy", CommandRuns::AtOnce, command_is_busy},
    {"microphone_blocked", CommandRuns::AtOnce, command_microphone_blocked},
    {"open_mic_settings", CommandRuns::AtOnce, command_open_mic_settings},
    {"resolve_install_id", CommandRuns::AtOnce, command_resolve_install_id},
    {"list_history", CommandRuns::AtOnce, command_list_history},
    {"clear_history", CommandRuns::AtOnce, command_clear_history},
    {"export_history", CommandRuns::AtOnce, command_export_history},
    {"get_stats", CommandRuns::AtOnce, command_get_stats},
    {"pre_server_totals", CommandRuns::AtOnce, command_pre_server_totals},
    {"save_edited_result", CommandRuns::Spawned, command_save_edited_result},
    {"list_mics", CommandRuns::Spawned, command_list_mics},
    {"start_recording", command_start_recording},
    {"stop_recording", command_stop_recording},
    {"cancel_recording", CommandRuns::AtOnce, command_cancel_recording},
    {"show_sorv_bar", CommandRuns::AtOnce, command_show_sorv_bar},
    {"hide_sorv_bar", CommandRuns::AtOnce, command_hide_sorv_bar},
    {"settle_sorv_bar_notice", CommandRuns::AtOnce, command_settle_sorv_bar_notice},
    {"sorv_bar_clip", CommandRuns::AtOnce, command_sorv_bar_clip},
    {"list_snippets", CommandRuns::AtOnce, command_list_snippets},
    {"create_snippet", CommandRuns::AtOnce, command_create_snippet},
    {"update_snippet", CommandRuns::AtOnce, command_update_snippet},
    {"delete_snippet", CommandRuns::AtOnce, command_delete_snippet},
    {"list_dict", CommandRuns::AtOnce, command_list_dict},
    {"create_dict_entry", CommandRuns::AtOnce, command_create_dict_entry},
    {"update_dict_entry", CommandRuns::AtOnce, command_update_dict_entry},
    {"delete_dict_entry", CommandRuns::AtOnce, command_delete_dict_entry},
    {"notes_load", CommandRuns::AtOnce, command_notes_load},
    {"notes_save", CommandRuns::AtOnce, command_notes_save},
    {"notes_append", CommandRuns::AtOnce, command_notes_append},
    {"notes_clear", CommandRuns::AtOnce, command_notes_clear},
    {"notes_list", CommandRuns::AtOnce, command_notes_list},
    {"notes_load_slot", CommandRuns::AtOnce, command_notes_load_slot},
    {"notes_save_slot", CommandRuns::AtOnce, command_notes_save_slot},
    {"notes_new", CommandRuns::AtOnce, command_notes_new},
    {"get_me", command_get_me},
    {"verify_resend", command_verify_resend},
    {"delete_account", command_delete_account},
    {"notes_sync", command_notes_sync},
    {"notes_sync_all", command_notes_sync_all},
    {"notes_delete", command_notes_delete},
    {"format_text", command_format_text},
    {"team_get_info", command_team_get_info},
    {"team_list_members", command_team_list_members},
    {"team_list_invitations", command_team_list_invitations},
    {"team_invite", command_team_invite},
    {"team_revoke_invitation", command_team_revoke_invitation},
    {"team_remove_member", command_team_remove_member},
    {"team_accept_invite", command_team_accept_invite},
    {"team_leave", command_team_leave},
    {"start_meeting", command_start_meeting},
    {"stop_meeting", command_stop_meeting},
    {"cancel_meeting", command_cancel_meeting},
    {"meeting_state", CommandRuns::AtOnce, command_meeting_state},
    {"output_kind", CommandRuns::AtOnce, command_output_kind},
    {"list_meetings", command_list_meetings},
    {"delete_meeting", command_delete_meeting},
    {"export_meeting", command_export_meeting},
    {"mcp_client_status", CommandRuns::AtOnce, command_mcp_client_status},
    {"register_mcp_client", CommandRuns::AtOnce, command_register_mcp_client},
};

// Names in table order, built at compile time. They have static storage, so the span command_names
// returns stays valid for the whole program.
constexpr auto kNames = [] {
  std::array<std::string_view, std::size(kCommands)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// A linear scan in table order: the first entry with the name wins, and nullptr means unknown.
const CommandEntry* find_command(std::string_view name) {
  // Only names of the same length are compared byte for byte; nothing is allocated.
  for (const auto& entry : kCommands) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

// The task of a spawned coroutine command: owns the call until it has answered.
asio::awaitable<void> run_async_body(AsyncCommandBody body, CommandCall call) {
  // call is a coroutine parameter held in the frame, so the reference the body receives, the state
  // and the reply stay alive across every suspension.
  CommandAnswer answer = co_await body(call);
  // Replies once, after the body finishes, on the thread that resumes the coroutine.
  call.request.reply(std::move(answer));
}

}  // namespace

// Taking the request by value lets each path move it into a call that outlives this function. The
// state pointer is copied in too, keeping the context alive for spawned tasks.
bool dispatch_command(const std::shared_ptr<CommandContext>& state, CommandRequest request) {
  const CommandEntry* entry = find_command(request.name);
  // Unknown name: the request and its reply are dropped unanswered, and the caller learns of it
  // only from false.
  if (!entry) return false;

  // Runs the body on this thread and replies before returning true.
  if (entry->runs == CommandRuns::AtOnce) {
    CommandCall call{state, std::move(request)};
    CommandAnswer answer = entry->body(call);
    call.request.reply(std::move(answer));
    return true;
  }

  // The task owns the request; nobody waits for it and it cannot be cancelled.
  if (entry->async_body) {
    // run_async_body takes the call by value, so the request moves into the coroutine frame.
    state->runtime->co_spawn(
        run_async_body(entry->async_body, CommandCall{state, std::move(request)}));
    return true;
  }
  // A plain spawned body: the entry pointer refers to the static table, so it outlives the job.
  // The call moves into the lambda and is handed to the body by reference.
  state->runtime->spawn([entry, call = CommandCall{state, std::move(request)}]() {
    CommandAnswer answer = entry->body(call);
    call.request.reply(std::move(answer));
  });
  return true;
}

// Builds a request from its parts for callers that hold no CommandRequest; fields other than name,
// args and reply keep their defaults.
bool dispatch_command(const std::shared_ptr<CommandContext>& state, const std::string& name,
                      nlohmann::json args, CommandReply reply) {
  CommandRequest request;
  request.name = name;
  request.args = std::move(args);
  request.reply = std::move(reply);
  return dispatch_command(state, std::move(request));
}

// Only formats the text; dispatch_command itself never sends it.
std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

// Tells a caller how a name would run without running it; nullopt for an unknown name.
std::optional<CommandRuns> command_runs(std::string_view name) {
  const CommandEntry* entry = find_command(name);
  if (!entry) return std::nullopt;
  return entry->runs;
}

// A view into kNames: valid for the program's life and in table order.
std::span<const std::string_view> command_names() {
  return kNames;
}

// dump throws on text that is not valid UTF-8 under the default strict handler. The catch turns
// that into an error answer, so the page still gets a reply.
CommandAnswer answer_value(const nlohmann::ordered_json& value) {
  try {
    return {true, value.dump()};
  } catch (const nlohmann::json::exception& e) {
    return answer_error(AppError::other(fmt::format("JSON error: {}", e.what())));
  }
}

// The answer's first field is false here and true in answer_value. -1 gives compact output, and
// ensure_ascii is off so non-ASCII text stays as UTF-8.
CommandAnswer answer_error(const AppError& error) {
  // Error texts may carry bytes from the system that are not UTF-8: replace them rather
  // than fail, so that an error always reaches the page.
  return {false, serialize_app_error(error).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace)};
}

}  // namespace sorv_lib::commands
