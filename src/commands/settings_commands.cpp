// The settings commands: reading the record and the page's only way to change it.
#include <spdlog/spdlog.h>

#include "commands/glue.h"
#include "commands/quick_mode.h"
#include "dictation/relay.h"
#include "meeting/running.h"
#include "settings/settings.h"

namespace sorv_lib::commands {

template <>
struct ArgDecoder<SettingsPatch> {
  static std::expected<SettingsPatch, std::string> decode(const nlohmann::json& value) {
    auto patch = deserialize_settings_patch(value);
    if (!patch) return std::unexpected(fmt_app_error(patch.error()));
    return std::move(*patch);
  }
};

namespace {

constexpr const char* kBusyText =
    "Stop recording and wait for processing to finish before turning off cloud processing.";

// True while audio is captured or a take is still being processed. Each indicator is read
// under its own lock, released at once.
bool capture_in_progress(const CommandContext& state) {
  if (state.recording.get()) return true;
  if (state.take_started.get().has_value()) return true;
  // A registered meeting or a meeting start, stop or cancel under way.
  return state.meeting && meeting::meeting_active(*state.meeting);
}

bool bindings_changed(const Settings& before, const Settings& after) {
  return before.hotkey != after.hotkey || before.hands_free_hotkey != after.hands_free_hotkey ||
         before.cancel_hotkey != after.cancel_hotkey ||
         before.paste_last_hotkey != after.paste_last_hotkey ||
         before.hotkey_mode != after.hotkey_mode;
}

// Re-applying the global hotkeys after a binding (or the double-Ctrl switch) changed. The
// hotkey service is not part of this build yet: when it is, this runs the guarded
// re-application under the hotkey-apply lock, restores the five binding fields on failure and
// answers "hotkey_taken: ..." or "hotkey_invalid: ...". Until then nothing is registered.
Result<void> reapply_hotkeys_after_change(const CommandContext& /*state*/, const Settings& before,
                                          const Settings& after) {
  if (bindings_changed(before, after)) {
    spdlog::debug("settings: hotkey bindings changed; hotkey service not available");
  }
  return {};
}

Result<Settings> update_settings(CommandContext& state, const SettingsPatch& patch) {
  if (patch.cloud_consent_version && *patch.cloud_consent_version != 1 &&
      capture_in_progress(state)) {
    return fail(AppError::other(kBusyText));
  }
  Settings before = settings_snapshot(*state.settings);
  // The access token travels to the backend URL: refuse one it must not travel to.
  if (patch.proxy_url && *patch.proxy_url) {
    Settings probe = before;
    apply_settings_patch(patch, probe);
    if (probe.proxy_url) {
      if (auto ok = check_relay_url(*probe.proxy_url); !ok) return fail(ok.error());
    }
  }
  auto saved =
      modify_settings(*state.settings, [&](Settings& s) { apply_settings_patch(patch, s); });
  if (!saved) return saved;

  if (auto applied = reapply_hotkeys_after_change(state, before, *saved); !applied) {
    return fail(applied.error());
  }
  if (saved->quick_mode != before.quick_mode && state.app) {
    emit_quick_mode(*state.app, saved->quick_mode);
  }
  return saved;
}

}  // namespace

CommandAnswer glue_get_settings(const CommandCall& call) {
  return answer_value(settings_to_value(settings_snapshot(*call.state->settings)));
}

CommandAnswer glue_update_settings(const CommandCall& call) {
  auto patch = call.args().required<SettingsPatch>("patch");
  if (!patch) return answer_error(patch.error());
  return answer_result(update_settings(*call.state, *patch), settings_to_value);
}

}  // namespace sorv_lib::commands
