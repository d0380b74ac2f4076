#include "commands/dispatch.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "commands/glue.h"

namespace sorv_lib::commands {

namespace {

struct CommandEntry {
  std::string_view name;
  CommandRuns runs;
  CommandGlue glue;
  // Spawned commands that wait on the network run as a coroutine instead (and have no
  // `glue`): the wait suspends the task, never a pool thread.
  AsyncCommandGlue async_glue = nullptr;
};

// Every command a page may invoke. Names are matched exactly; 60 run at once on the event
// loop, 38 are spawned on the async runtime.
constexpr CommandEntry kCommands[] = {
    {"get_settings", CommandRuns::AtOnce, glue_get_settings},
    {"update_settings", CommandRuns::Spawned, glue_update_settings},
    {"backend_url", CommandRuns::AtOnce, glue_backend_url},
    {"cycle_quick_mode", CommandRuns::AtOnce, glue_cycle_quick_mode},
    {"hotkey_status", CommandRuns::AtOnce, glue_hotkey_status},
    {"pause_hotkeys", CommandRuns::AtOnce, glue_pause_hotkeys},
    {"resume_hotkeys", CommandRuns::AtOnce, glue_resume_hotkeys},
    {"set_launch_at_startup", CommandRuns::Spawned, glue_set_launch_at_startup},
    {"get_launch_at_startup", CommandRuns::AtOnce, glue_get_launch_at_startup},
    {"set_tray_language", CommandRuns::Spawned, glue_set_tray_language},
    {"ui_language", CommandRuns::AtOnce, glue_ui_language},
    {"platform_caps", CommandRuns::AtOnce, glue_platform_caps},
    {"first_view_painted", CommandRuns::AtOnce, glue_first_view_painted},
    {"distribution_channel", CommandRuns::AtOnce, glue_distribution_channel},
    {"is_msix_package", CommandRuns::AtOnce, glue_is_msix_package},
    {"system_idle_seconds", CommandRuns::AtOnce, glue_system_idle_seconds},
    {"start_signin", CommandRuns::AtOnce, glue_start_signin},
    {"cancel_signin", CommandRuns::AtOnce, glue_cancel_signin},
    {"signin_password", CommandRuns::Spawned, nullptr, glue_signin_password},
    {"signin_with_saved_account", CommandRuns::Spawned, nullptr, glue_signin_with_saved_account},
    {"save_credentials", CommandRuns::AtOnce, glue_save_credentials},
    {"list_saved_accounts", CommandRuns::AtOnce, glue_list_saved_accounts},
    {"forget_account", CommandRuns::AtOnce, glue_forget_account},
    {"sign_out", CommandRuns::AtOnce, glue_sign_out},
    {"refresh_session", CommandRuns::Spawned, nullptr, glue_refresh_session},
    {"signup_locale", CommandRuns::Spawned, nullptr, glue_signup_locale},
    {"debug_keychain", CommandRuns::AtOnce, glue_debug_keychain},
    {"set_password", CommandRuns::Spawned, nullptr, glue_set_password},
    {"hydrate_identity", CommandRuns::Spawned, nullptr, glue_hydrate_identity},
    {"set_api_key", CommandRuns::Spawned, glue_set_api_key},
    {"has_api_key", CommandRuns::Spawned, glue_has_api_key},
    {"test_api_key", CommandRuns::Spawned, nullptr, glue_test_api_key},
    {"test_connection", CommandRuns::Spawned, nullptr, glue_test_connection},
    {"open_external_url", CommandRuns::AtOnce, glue_open_external_url},
    {"mac_permissions", CommandRuns::AtOnce, glue_mac_permissions},
    {"request_accessibility", CommandRuns::AtOnce, glue_request_accessibility},
    {"request_microphone", CommandRuns::AtOnce, glue_request_microphone},
    {"open_privacy_settings", CommandRuns::AtOnce, glue_open_privacy_settings},
    {"device_machine_id", CommandRuns::AtOnce, glue_device_machine_id},
    {"is_busy", CommandRuns::AtOnce, glue_is_busy},
    {"microphone_blocked", CommandRuns::AtOnce, glue_microphone_blocked},
    {"open_mic_settings", CommandRuns::AtOnce, glue_open_mic_settings},
    {"resolve_install_id", CommandRuns::AtOnce, glue_resolve_install_id},
    {"list_history", CommandRuns::AtOnce, glue_list_history},
    {"clear_history", CommandRuns::AtOnce, glue_clear_history},
    {"export_history", CommandRuns::AtOnce, glue_export_history},
    {"get_stats", CommandRuns::AtOnce, glue_get_stats},
    {"pre_server_totals", CommandRuns::AtOnce, glue_pre_server_totals},
    {"save_edited_result", CommandRuns::Spawned, glue_save_edited_result},
    {"list_mics", CommandRuns::Spawned, glue_list_mics},
    {"start_recording", CommandRuns::Spawned, nullptr, glue_start_recording},
    {"stop_recording", CommandRuns::Spawned, nullptr, glue_stop_recording},
    {"cancel_recording", CommandRuns::AtOnce, glue_cancel_recording},
    {"show_sorv_bar", CommandRuns::AtOnce, glue_show_sorv_bar},
    {"hide_sorv_bar", CommandRuns::AtOnce, glue_hide_sorv_bar},
    {"settle_sorv_bar_notice", CommandRuns::AtOnce, glue_settle_sorv_bar_notice},
    {"sorv_bar_clip", CommandRuns::AtOnce, glue_sorv_bar_clip},
    {"list_snippets", CommandRuns::AtOnce, glue_list_snippets},
    {"create_snippet", CommandRuns::AtOnce, glue_create_snippet},
    {"update_snippet", CommandRuns::AtOnce, glue_update_snippet},
    {"delete_snippet", CommandRuns::AtOnce, glue_delete_snippet},
    {"list_dict", CommandRuns::AtOnce, glue_list_dict},
    {"create_dict_entry", CommandRuns::AtOnce, glue_create_dict_entry},
    {"update_dict_entry", CommandRuns::AtOnce, glue_update_dict_entry},
    {"delete_dict_entry", CommandRuns::AtOnce, glue_delete_dict_entry},
    {"notes_load", CommandRuns::AtOnce, glue_notes_load},
    {"notes_save", CommandRuns::AtOnce, glue_notes_save},
    {"notes_append", CommandRuns::AtOnce, glue_notes_append},
    {"notes_clear", CommandRuns::AtOnce, glue_notes_clear},
    {"notes_list", CommandRuns::AtOnce, glue_notes_list},
    {"notes_load_slot", CommandRuns::AtOnce, glue_notes_load_slot},
    {"notes_save_slot", CommandRuns::AtOnce, glue_notes_save_slot},
    {"notes_new", CommandRuns::AtOnce, glue_notes_new},
    {"get_me", CommandRuns::Spawned, nullptr, glue_get_me},
    {"verify_resend", CommandRuns::Spawned, nullptr, glue_verify_resend},
    {"delete_account", CommandRuns::Spawned, nullptr, glue_delete_account},
    {"notes_sync", CommandRuns::Spawned, nullptr, glue_notes_sync},
    {"notes_sync_all", CommandRuns::Spawned, nullptr, glue_notes_sync_all},
    {"notes_delete", CommandRuns::Spawned, nullptr, glue_notes_delete},
    {"format_text", CommandRuns::Spawned, nullptr, glue_format_text},
    {"team_get_info", CommandRuns::Spawned, nullptr, glue_team_get_info},
    {"team_list_members", CommandRuns::Spawned, nullptr, glue_team_list_members},
    {"team_list_invitations", CommandRuns::Spawned, nullptr, glue_team_list_invitations},
    {"team_invite", CommandRuns::Spawned, nullptr, glue_team_invite},
    {"team_revoke_invitation", CommandRuns::Spawned, nullptr, glue_team_revoke_invitation},
    {"team_remove_member", CommandRuns::Spawned, nullptr, glue_team_remove_member},
    {"team_accept_invite", CommandRuns::Spawned, nullptr, glue_team_accept_invite},
    {"team_leave", CommandRuns::Spawned, nullptr, glue_team_leave},
    {"start_meeting", CommandRuns::Spawned, nullptr, glue_start_meeting},
    {"stop_meeting", CommandRuns::Spawned, nullptr, glue_stop_meeting},
    {"cancel_meeting", CommandRuns::Spawned, nullptr, glue_cancel_meeting},
    {"meeting_state", CommandRuns::AtOnce, glue_meeting_state},
    {"output_kind", CommandRuns::AtOnce, glue_output_kind},
    {"list_meetings", CommandRuns::Spawned, nullptr, glue_list_meetings},
    {"delete_meeting", CommandRuns::Spawned, nullptr, glue_delete_meeting},
    {"export_meeting", CommandRuns::Spawned, nullptr, glue_export_meeting},
    {"mcp_client_status", CommandRuns::AtOnce, glue_mcp_client_status},
    {"register_mcp_client", CommandRuns::AtOnce, glue_register_mcp_client},
};

// Each command has one body, and a coroutine body only when the command is spawned.
static_assert(std::ranges::all_of(kCommands, [](const CommandEntry& e) {
  return (e.glue == nullptr) != (e.async_glue == nullptr) &&
         (e.async_glue == nullptr || e.runs == CommandRuns::Spawned);
}));

constexpr auto kNames = [] {
  std::array<std::string_view, std::size(kCommands)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

const CommandEntry* find_command(std::string_view name) {
  // Only names of the same length are compared byte for byte; nothing is allocated.
  for (const auto& entry : kCommands) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

// The task of a spawned coroutine command: owns the call until it has answered.
asio::awaitable<void> run_async_glue(AsyncCommandGlue glue, CommandCall call) {
  CommandAnswer answer = co_await glue(call);
  call.request.reply(std::move(answer));
}

}  // namespace

bool dispatch_command(const std::shared_ptr<CommandContext>& state, CommandRequest request) {
  const CommandEntry* entry = find_command(request.name);
  if (!entry) return false;

  if (entry->runs == CommandRuns::AtOnce) {
    CommandCall call{state, std::move(request)};
    CommandAnswer answer = entry->glue(call);
    call.request.reply(std::move(answer));
    return true;
  }

  // The task owns the request; nobody waits for it and it cannot be cancelled.
  if (entry->async_glue) {
    state->runtime->co_spawn(
        run_async_glue(entry->async_glue, CommandCall{state, std::move(request)}));
    return true;
  }
  state->runtime->spawn([entry, call = CommandCall{state, std::move(request)}]() {
    CommandAnswer answer = entry->glue(call);
    call.request.reply(std::move(answer));
  });
  return true;
}

bool dispatch_command(const std::shared_ptr<CommandContext>& state, const std::string& name,
                      nlohmann::json args, CommandReply reply) {
  CommandRequest request;
  request.name = name;
  request.args = std::move(args);
  request.reply = std::move(reply);
  return dispatch_command(state, std::move(request));
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::optional<CommandRuns> command_runs(std::string_view name) {
  const CommandEntry* entry = find_command(name);
  if (!entry) return std::nullopt;
  return entry->runs;
}

std::span<const std::string_view> command_names() {
  return kNames;
}

CommandAnswer answer_value(const nlohmann::ordered_json& value) {
  try {
    return {true, value.dump()};
  } catch (const nlohmann::json::exception& e) {
    return answer_error(AppError::other(fmt::format("JSON error: {}", e.what())));
  }
}

CommandAnswer answer_error(const AppError& error) {
  // Error texts may carry bytes from the system that are not UTF-8: replace them rather
  // than fail, so that an error always reaches the page.
  return {false, serialize_app_error(error).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace)};
}

}  // namespace sorv_lib::commands
