// The body of every command a page may invoke: reads the arguments, calls the feature, encodes
// the answer. The body of command "x" is `command_x`; dispatch.cpp's table maps each name to it.
// Each runs wholly on the thread the dispatcher chose (the event loop or a runtime thread).
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "commands/args.h"
#include "commands/dispatch.h"
#include "net/telemetry.h"

namespace sorv_lib::commands {

// One request on its way through a command's body.
struct CommandCall {
  std::shared_ptr<CommandContext> state;  // the running application as commands see it
  CommandRequest request;

  CommandArgs args() const {
    return CommandArgs(request.name, request.args, request.bytes_payload);
  }
};

using CommandBody = CommandAnswer (*)(const CommandCall&);
// The body of a spawned command that waits on the network: a coroutine on the runtime.
using AsyncCommandBody = asio::awaitable<CommandAnswer> (*)(const CommandCall&);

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

// The account's local database; a db error when it could not be opened at start-up.
inline Result<HistoryStore*> history_store(const CommandCall& call) {
  if (!call.state->store) return fail(AppError::db("the local database is not open"));
  return call.state->store.get();
}

// Sends a telemetry event through the state's sink, else the process-wide client.
inline void send_telemetry(const CommandContext& state, const std::string& name,
                           nlohmann::ordered_json properties) {
  if (state.telemetry) {
    state.telemetry(name, std::move(properties));
  } else {
    telemetry_send(name, std::move(properties));
  }
}

// Settings (settings_commands.cpp).
CommandAnswer command_get_settings(const CommandCall& call);
CommandAnswer command_update_settings(const CommandCall& call);
CommandAnswer command_backend_url(const CommandCall& call);

// Quick mode (quick_mode.cpp).
CommandAnswer command_cycle_quick_mode(const CommandCall& call);

// Hotkey control and launch at login (hotkey_commands.cpp).
CommandAnswer command_hotkey_status(const CommandCall& call);
CommandAnswer command_pause_hotkeys(const CommandCall& call);
CommandAnswer command_resume_hotkeys(const CommandCall& call);
CommandAnswer command_set_launch_at_startup(const CommandCall& call);
CommandAnswer command_get_launch_at_startup(const CommandCall& call);

// Password sign-in, saved accounts, the session and identity (session_commands.cpp).
asio::awaitable<CommandAnswer> command_signin_password(const CommandCall& call);
asio::awaitable<CommandAnswer> command_signin_with_saved_account(const CommandCall& call);
CommandAnswer command_save_credentials(const CommandCall& call);
CommandAnswer command_list_saved_accounts(const CommandCall& call);
CommandAnswer command_forget_account(const CommandCall& call);
CommandAnswer command_sign_out(const CommandCall& call);
asio::awaitable<CommandAnswer> command_refresh_session(const CommandCall& call);
asio::awaitable<CommandAnswer> command_signup_locale(const CommandCall& call);
CommandAnswer command_debug_keychain(const CommandCall& call);
asio::awaitable<CommandAnswer> command_set_password(const CommandCall& call);
asio::awaitable<CommandAnswer> command_hydrate_identity(const CommandCall& call);

// Provider keys, their test and the connection test (key_commands.cpp).
CommandAnswer command_set_api_key(const CommandCall& call);
CommandAnswer command_has_api_key(const CommandCall& call);
asio::awaitable<CommandAnswer> command_test_api_key(const CommandCall& call);
asio::awaitable<CommandAnswer> command_test_connection(const CommandCall& call);

// System and permission queries (system_commands.cpp).
CommandAnswer command_open_external_url(const CommandCall& call);
CommandAnswer command_mac_permissions(const CommandCall& call);
CommandAnswer command_request_accessibility(const CommandCall& call);
CommandAnswer command_request_microphone(const CommandCall& call);
CommandAnswer command_open_privacy_settings(const CommandCall& call);
CommandAnswer command_device_machine_id(const CommandCall& call);
CommandAnswer command_is_busy(const CommandCall& call);
CommandAnswer command_microphone_blocked(const CommandCall& call);
CommandAnswer command_open_mic_settings(const CommandCall& call);
CommandAnswer command_resolve_install_id(const CommandCall& call);

// History and statistics (history_commands.cpp).
CommandAnswer command_list_history(const CommandCall& call);
CommandAnswer command_clear_history(const CommandCall& call);
CommandAnswer command_export_history(const CommandCall& call);
CommandAnswer command_get_stats(const CommandCall& call);
CommandAnswer command_pre_server_totals(const CommandCall& call);
CommandAnswer command_save_edited_result(const CommandCall& call);

// The bar windows (bar_commands.cpp).
CommandAnswer command_show_sorv_bar(const CommandCall& call);
CommandAnswer command_hide_sorv_bar(const CommandCall& call);
CommandAnswer command_sorv_bar_clip(const CommandCall& call);

// Snippets and dictionary (vocab_commands.cpp).
CommandAnswer command_list_snippets(const CommandCall& call);
CommandAnswer command_create_snippet(const CommandCall& call);
CommandAnswer command_update_snippet(const CommandCall& call);
CommandAnswer command_delete_snippet(const CommandCall& call);
CommandAnswer command_list_dict(const CommandCall& call);
CommandAnswer command_create_dict_entry(const CommandCall& call);
CommandAnswer command_update_dict_entry(const CommandCall& call);
CommandAnswer command_delete_dict_entry(const CommandCall& call);

// Local notes (note_commands.cpp).
CommandAnswer command_notes_load(const CommandCall& call);
CommandAnswer command_notes_save(const CommandCall& call);
CommandAnswer command_notes_append(const CommandCall& call);
CommandAnswer command_notes_clear(const CommandCall& call);
CommandAnswer command_notes_list(const CommandCall& call);
CommandAnswer command_notes_load_slot(const CommandCall& call);
CommandAnswer command_notes_save_slot(const CommandCall& call);
CommandAnswer command_notes_new(const CommandCall& call);

// The browser sign-in hand-off (signin_commands.cpp).
CommandAnswer command_start_signin(const CommandCall& call);
CommandAnswer command_cancel_signin(const CommandCall& call);

// The account, note sync and the formatting lab (account_commands.cpp).
asio::awaitable<CommandAnswer> command_get_me(const CommandCall& call);
asio::awaitable<CommandAnswer> command_verify_resend(const CommandCall& call);
asio::awaitable<CommandAnswer> command_delete_account(const CommandCall& call);
asio::awaitable<CommandAnswer> command_notes_sync(const CommandCall& call);
asio::awaitable<CommandAnswer> command_notes_sync_all(const CommandCall& call);
asio::awaitable<CommandAnswer> command_notes_delete(const CommandCall& call);
asio::awaitable<CommandAnswer> command_format_text(const CommandCall& call);

// The team view (team_commands.cpp).
asio::awaitable<CommandAnswer> command_team_get_info(const CommandCall& call);
asio::awaitable<CommandAnswer> command_team_list_members(const CommandCall& call);
asio::awaitable<CommandAnswer> command_team_list_invitations(const CommandCall& call);
asio::awaitable<CommandAnswer> command_team_invite(const CommandCall& call);
asio::awaitable<CommandAnswer> command_team_revoke_invitation(const CommandCall& call);
asio::awaitable<CommandAnswer> command_team_remove_member(const CommandCall& call);
asio::awaitable<CommandAnswer> command_team_accept_invite(const CommandCall& call);
asio::awaitable<CommandAnswer> command_team_leave(const CommandCall& call);

// The account features, or the error of a build without them.
inline Result<std::shared_ptr<cloud::Cloud>> account_features(const CommandCall& call) {
  if (!call.state->cloud) return fail(AppError::other("the account features are not available"));
  return call.state->cloud;
}

// The package test and the system idle time (inline_commands.cpp).
CommandAnswer command_distribution_channel(const CommandCall& call);
CommandAnswer command_is_msix_package(const CommandCall& call);
CommandAnswer command_system_idle_seconds(const CommandCall& call);

// The feature matrix and the tray's UI language (shell_commands.cpp).
CommandAnswer command_platform_caps(const CommandCall& call);
CommandAnswer command_set_tray_language(const CommandCall& call);
CommandAnswer command_ui_language(const CommandCall& call);
CommandAnswer command_first_view_painted(const CommandCall& call);

// Start, stop and cancel a take, and the bar's notice (recording_commands.cpp).
asio::awaitable<CommandAnswer> command_start_recording(const CommandCall& call);
asio::awaitable<CommandAnswer> command_stop_recording(const CommandCall& call);
CommandAnswer command_cancel_recording(const CommandCall& call);
CommandAnswer command_settle_sorv_bar_notice(const CommandCall& call);

// The microphone list (audio_commands.cpp).
CommandAnswer command_list_mics(const CommandCall& call);

// Meetings (meeting_commands.cpp).
asio::awaitable<CommandAnswer> command_start_meeting(const CommandCall& call);
asio::awaitable<CommandAnswer> command_stop_meeting(const CommandCall& call);
asio::awaitable<CommandAnswer> command_cancel_meeting(const CommandCall& call);
CommandAnswer command_meeting_state(const CommandCall& call);
CommandAnswer command_output_kind(const CommandCall& call);
asio::awaitable<CommandAnswer> command_list_meetings(const CommandCall& call);
asio::awaitable<CommandAnswer> command_delete_meeting(const CommandCall& call);
asio::awaitable<CommandAnswer> command_export_meeting(const CommandCall& call);

// Registration of the MCP server in the desktop AI client (mcp_commands.cpp).
CommandAnswer command_register_mcp_client(const CommandCall& call);
CommandAnswer command_mcp_client_status(const CommandCall& call);

}  // namespace sorv_lib::commands
