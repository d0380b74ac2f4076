// The settings commands: reading the record and the page's only way to change it.
#include <spdlog/spdlog.h>

#include "commands/bodies.h"
#include "commands/quick_mode.h"
#include "desktop/hotkeys.h"
#include "meeting/running.h"
#include "net/telemetry.h"
#include "net/url_rules.h"
#include "settings/settings.h"
#include "settings/settings_notices.h"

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
constexpr const char* kInsecureBackendText =
    "proxy_url must be an https:// address (http:// only for a loopback host)";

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

// A hands-free or paste-last text the change set to something new (not cleared, not empty).
bool newly_set(const std::optional<std::string>& before, const std::optional<std::string>& after) {
  return before != after && after && !after->empty();
}

// Why the changed bindings are not in force, or none when they are.
std::optional<std::string> reapply_refusal(desktop::Hotkeys& hotkeys, const Settings& before,
                                           const Settings& after) {
  if (auto applied = hotkeys.apply_hotkeys_locked(); !applied)
    return fmt_app_error(applied.error());
  const auto status = hotkeys.hotkey_status_flags();
  if (newly_set(before.hands_free_hotkey, after.hands_free_hotkey) && !status.hands_free) {
    return "hands-free hotkey already registered or unusable";
  }
  if (newly_set(before.paste_last_hotkey, after.paste_last_hotkey) && !status.paste_last) {
    return "paste-last hotkey already registered or unusable";
  }
  return std::nullopt;
}

// Applies the changed bindings; when they do not work, the previous five binding fields are
// saved back and applied again, and the answer is "hotkey_taken: ..." or "hotkey_invalid: ...".
Result<void> guarded_reapply(CommandContext& state, const Settings& before, const Settings& after) {
  auto detail = reapply_refusal(*state.hotkeys, before, after);
  if (!detail) return {};
  spdlog::warn("hotkey change refused ({}); restoring the previous keys", *detail);
  auto restored = modify_settings(*state.settings, [&](Settings& s) {
    s.hotkey = before.hotkey;
    s.hands_free_hotkey = before.hands_free_hotkey;
    s.cancel_hotkey = before.cancel_hotkey;
    s.paste_last_hotkey = before.paste_last_hotkey;
    s.hotkey_mode = before.hotkey_mode;
  });
  // A rollback that cannot be saved is dropped: the new bindings stay held and unapplied.
  if (restored) (void)state.hotkeys->apply_hotkeys_locked();
  const std::string code =
      detail->find("already registered") != std::string::npos ? "hotkey_taken" : "hotkey_invalid";
  send_telemetry(state, "hotkey.rejected", {{"code", code}, {"detail", *detail}});
  return fail(AppError::other(code + ": " + *detail));
}

// Re-applies the global hotkeys after a binding (or the double-Ctrl switch) changed. Without
// a hotkey service in this process there is nothing to apply.
Result<void> reapply_hotkeys_after_change(CommandContext& state, const Settings& before,
                                          const Settings& after) {
  if (!state.hotkeys) return {};
  if (bindings_changed(before, after)) return guarded_reapply(state, before, after);
  if (before.quick_mode_double_ctrl != after.quick_mode_double_ctrl) {
    (void)state.hotkeys->apply_hotkeys_locked();  // its outcome is not reported
  }
  return {};
}

Result<Settings> update_settings(CommandContext& state, const SettingsPatch& patch) {
  if (patch.cloud_consent_version && *patch.cloud_consent_version != 1 &&
      capture_in_progress(state)) {
    return fail(AppError::other(kBusyText));
  }
  Settings before = settings_snapshot(*state.settings);
  // The access token travels to the backend URL: refuse one it must not travel to, judged
  // as it would be stored (trimmed, trailing slashes removed).
  if (patch.proxy_url && *patch.proxy_url) {
    Settings probe = before;
    apply_settings_patch(patch, probe);
    if (probe.proxy_url && !https_or_loopback_url(*probe.proxy_url)) {
      return fail(AppError::other(kInsecureBackendText));
    }
  }
  auto saved =
      modify_settings(*state.settings, [&](Settings& s) { apply_settings_patch(patch, s); });
  if (!saved) {
    // A file that could not be written is told as such (full disk, no rights), never as a
    // key the shortcut cannot use.
    return fail(settings_save_error(saved.error(), state.ui_language ? state.ui_language() : "en"));
  }

  if (auto applied = reapply_hotkeys_after_change(state, before, *saved); !applied) {
    return fail(applied.error());
  }
  if (saved->quick_mode != before.quick_mode && state.app) {
    emit_quick_mode(*state.app, saved->quick_mode);
  }
  return saved;
}

}  // namespace

CommandAnswer command_get_settings(const CommandCall& call) {
  return answer_value(settings_to_value(settings_snapshot(*call.state->settings)));
}

CommandAnswer command_update_settings(const CommandCall& call) {
  auto patch = call.args().required<SettingsPatch>("patch");
  if (!patch) return answer_error(patch.error());
  return answer_result(update_settings(*call.state, *patch), settings_to_value);
}

// The backend the core talks to, or null in own-key mode: the pages ask this instead of
// reading proxy_url themselves, so page and core agree on whether there is a backend.
CommandAnswer command_backend_url(const CommandCall& call) {
  const std::optional<std::string> url = backend_url(settings_snapshot(*call.state->settings));
  return answer_value(url ? nlohmann::ordered_json(*url) : nlohmann::ordered_json(nullptr));
}

}  // namespace sorv_lib::commands
