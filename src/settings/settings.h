// The user's settings record and its file "settings.json": fields, defaults, the strict
// reader, the byte-exact writer, the load at start-up with its migrations, the page's patch
// and the save rule.
//
// The record lives in one SettingsHolder per process, behind a reader-writer lock. Any thread
// reads it through settings_snapshot (a copy); the only writer after start-up is
// modify_settings, which changes, serialises and writes the file under the write lock, so
// memory and file always change together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "ground/build_config.h"
#include "ground/error.h"
#include "ground/locked.h"

namespace sorv_lib {

namespace platform {
class FileSystem;
}
class SettingsHolder;

// Each enumeration is stored as its lower-case name (see enum_text).
enum class HotkeyMode { Hold, Toggle };
enum class UiLanguage { Auto, En, Es, Fr, De, Pt, Ja };
enum class Theme { Auto, Light, Dark };
enum class Style {
  Formal,
  Professional,
  Casual,
  Friendly,
  VeryCasual,
  Excited,
  Empathetic,
  Concise
};
enum class Mode { Refine, Personalize, Collaborate, Build, Speak, Summarize, Prompt };
enum class FmtMode { Literal, Standard, Smart };
enum class QuickMode { Structured, Prompt, Raw };

// The stored name of an enumeration value, e.g. "verycasual" for Style::VeryCasual.
template <typename E>
std::string_view enum_text(E value);
// The value whose stored name is exactly `text` (case-sensitive); none otherwise.
template <typename E>
std::optional<E> parse_enum_text(std::string_view text);

// Marks a key that a settings file must hold (the "if missing" column below).
struct RequiredKey {};

// How a page's patch changes a field (the "patch" column below). A field whose type is an
// optional text can also be cleared by a null in the patch; for any other field a null
// counts as absent.
namespace settings_patch {
struct Fixed {};    // not part of the patch
struct AsGiven {};  // the patch's value, unchanged (a list replaces the list whole)
struct Opacity {};  // kept within 0.2 to 1.0
struct Email {};    // trimmed and fully lower-cased; empty clears it
struct Name {};     // trimmed; empty clears it
struct Url {};      // trimmed and without trailing "/"; empty clears it
}  // namespace settings_patch

// Every field of the settings record, in the order of the file's keys, as
//   X(name, type, fresh default, value when the key is missing from a file, patch rule).
// The record, the reader, the writer, the patch and its decoder are all made from this one
// list; the key of a field is its name.
#define SORV_SETTINGS_FIELDS(X)                                                            \
  X(cloud_consent_version, uint32_t, 0u, 0u, AsGiven)                                      \
  X(hotkey, std::string, "Ctrl+Space", RequiredKey{}, AsGiven)                             \
  X(hotkey_mode, HotkeyMode, HotkeyMode::Hold, RequiredKey{}, AsGiven)                     \
  X(hands_free_hotkey, std::optional<std::string>, "Ctrl+Shift", std::nullopt, AsGiven)    \
  X(cancel_hotkey, std::string, "Escape", RequiredKey{}, AsGiven)                          \
  X(paste_last_hotkey, std::optional<std::string>, "Shift+Alt+Z", "Shift+Alt+Z", AsGiven)  \
  X(settings_migrations, uint32_t, 2u, 0u, Fixed)                                          \
  X(mic_id, std::optional<std::string>, std::nullopt, std::nullopt, AsGiven)               \
  X(polish_enabled, bool, true, RequiredKey{}, AsGiven)                                    \
  X(language, std::string, "auto", RequiredKey{}, AsGiven)                                 \
  X(ui_language, UiLanguage, UiLanguage::Auto, UiLanguage::Auto, AsGiven)                  \
  X(theme, Theme, Theme::Auto, RequiredKey{}, AsGiven)                                     \
  X(sorv_bar_visible, bool, true, RequiredKey{}, AsGiven)                                  \
  X(sorv_bar_opacity, float, 0.93f, RequiredKey{}, Opacity)                                \
  X(idle_bar_visible, bool, true, true, AsGiven)                                           \
  X(style, Style, Style::Casual, RequiredKey{}, AsGiven)                                   \
  X(mode, Mode, Mode::Refine, RequiredKey{}, AsGiven)                                      \
  X(user_email, std::optional<std::string>, std::nullopt, std::nullopt, Email)             \
  X(user_name, std::optional<std::string>, std::nullopt, std::nullopt, Name)               \
  X(proxy_url, std::optional<std::string>, build::kDefaultBackendUrl, std::nullopt, Url)   \
  X(launch_at_startup, bool, true, true, AsGiven)                                          \
  X(autostart_exe_path, std::optional<std::string>, std::nullopt, std::nullopt, Fixed)     \
  X(smart_formatting, bool, true, true, AsGiven)                                           \
  X(term_packs, std::vector<std::string>, {}, std::vector<std::string>{}, AsGiven)         \
  X(spoken_languages, std::vector<std::string>, {}, std::vector<std::string>{}, AsGiven)   \
  X(intent_enabled, bool, true, true, AsGiven)                                             \
  X(tone_enabled, bool, true, true, AsGiven)                                               \
  X(keep_clipboard, bool, false, false, AsGiven)                                           \
  X(meeting_speaker_hint_dismissed, bool, false, false, AsGiven)                           \
  X(fmt_mode, FmtMode, FmtMode::Standard, FmtMode::Standard, AsGiven)                      \
  X(fmt_fillers, bool, true, true, AsGiven)                                                \
  X(fmt_selfcorrect, bool, true, true, AsGiven)                                            \
  X(fmt_ampm, bool, false, false, AsGiven)                                                 \
  X(fmt_handles, bool, true, true, AsGiven)                                                \
  X(fmt_chatcasual, bool, false, false, AsGiven)                                           \
  X(fmt_chatcasual_auto, bool, true, true, AsGiven)                                        \
  X(voice_commands_off, std::vector<std::string>, {}, std::vector<std::string>{}, AsGiven) \
  X(quick_mode, QuickMode, QuickMode::Structured, QuickMode::Structured, AsGiven)          \
  X(quick_mode_double_ctrl, bool, true, true, AsGiven)                                     \
  X(tap_latches, bool, true, false, AsGiven)

// The settings record; a value-initialised record holds the fresh defaults.
struct Settings {
#define SORV_SETTINGS_MEMBER(name, type, fresh, missing, patch) type name = fresh;
  SORV_SETTINGS_FIELDS(SORV_SETTINGS_MEMBER)
#undef SORV_SETTINGS_MEMBER

  bool operator==(const Settings&) const = default;
};

// A fresh record (the same as Settings{}): the defaults, with the default backend base URL as
// proxy_url.
Settings default_settings();

// Reads the text of a settings file. One JSON object; unknown keys are skipped; a key given
// twice, a value of the wrong type (including an opacity beyond the 32-bit float range) or
// a missing required key make the whole text unusable: the error (Other) carries the
// reader's message. Absent optional keys take their "if missing" values.
Result<Settings> parse_settings(std::string_view text);

// The file form: one pretty object, two-space indent, every key in field order, no line
// break after the closing brace. Fails (Other, "json: ...") only when a text is not UTF-8
// or the opacity is not finite.
Result<std::string> write_settings_json(const Settings& settings);

// The same object as a JSON value, keys in field order (what the pages receive).
nlohmann::ordered_json settings_to_value(const Settings& settings);

// "structured", "prompt" or "raw".
std::string_view serialize_quick_mode(QuickMode mode);

// A copy of the held record, taken under the read lock. Never fails, never reads the file.
Settings settings_snapshot(const SettingsHolder& held);

// What a load has to tell the user: their settings file could not be used, so the defaults
// are in use. Set only the first time that file is met (a file kept before is not told again).
struct UnusableSettings {
  std::optional<std::filesystem::path> kept;  // where the user's file was kept; none: not kept
};

// The start-up load from the data folder: the defaults when "settings.json" is missing or
// unusable (an unusable file is first copied to "settings.json.bad"), the old backend URL
// replaced, then migrations up to 2 and, when any ran, the record written back. An Io error
// when the file exists but cannot be read. `unusable`, when given, is set for a file met
// unusable for the first time.
Result<Settings> load_settings(platform::FileSystem& files, const std::filesystem::path& data_dir,
                               std::optional<UnusableSettings>* unusable = nullptr);

// A text field the patch can leave alone (nullopt), clear (holds nullopt) or set.
using ClearableText = std::optional<std::optional<std::string>>;

// The patch's member for a field of type T: nothing to hold for a field outside the patch,
// a ClearableText for an optional text, else an optional value.
struct NotInPatch {
  bool operator==(const NotInPatch&) const = default;
};
template <typename T, typename Rule>
using PatchField =
    std::conditional_t<std::is_same_v<Rule, settings_patch::Fixed>, NotInPatch,
                       std::conditional_t<std::is_same_v<T, std::optional<std::string>>,
                                          ClearableText, std::optional<T>>>;

// What a page may change in one update_settings call: every field but settings_migrations
// and autostart_exe_path (whose members hold nothing), each optional. Only the six
// ClearableText fields can be cleared.
struct SettingsPatch {
#define SORV_SETTINGS_PATCH_MEMBER(name, type, fresh, missing, patch) \
  PatchField<type, settings_patch::patch> name;
  SORV_SETTINGS_FIELDS(SORV_SETTINGS_PATCH_MEMBER)
#undef SORV_SETTINGS_PATCH_MEMBER

  bool operator==(const SettingsPatch&) const = default;
};

// Decodes the `patch` argument (keys as in the file). Same value rules as parse_settings;
// null counts as absent except for the six clearable texts. A key given twice cannot be
// seen in an already parsed value: parse_settings_patch reads the raw text and refuses it.
Result<SettingsPatch> deserialize_settings_patch(const nlohmann::json& value);
Result<SettingsPatch> parse_settings_patch(std::string_view text);

// Applies the patch to `settings` (a copy of the held record). Pure, never fails. Clamps the
// opacity to 0.2..1.0; trims the e-mail and lower-cases it, trims the name, trims the
// backend URL and drops its trailing slashes; an empty result clears those three.
void apply_settings_patch(const SettingsPatch& patch, Settings& settings);

// The backend the program talks to, or none. A backend is configured only when proxy_url
// holds more than white space; without one the program runs on the user's own provider
// keys (own-key transcription and cleanup; no relay, warm-up, telemetry post or vocabulary
// push). Every place that asks "is there a backend?" asks this. The URL comes back trimmed
// and without trailing slashes.
std::optional<std::string> backend_url(const Settings& settings);

// Both none, or both texts equal once trimmed and fully lower-cased.
bool eq_ignore_case_opt(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The save rule, the only way settings change after start-up. Under the write lock: copy
// the held record, run `change` on the copy, reset cloud_consent_version to 0 when the
// e-mail (ignoring case and surrounding space) or proxy_url changed, serialise, write
// "settings.json" atomically, then hold the copy and return another copy of it. On any
// failure the held record and the file are unchanged. `change` must not take a snapshot
// or call modify_settings (the lock is not re-entrant).
Result<Settings> modify_settings(SettingsHolder& held,
                                 const std::function<void(Settings&)>& change);

// The held record: the process's current settings and the file "settings.json" they are
// saved to. Start-up makes one and shares it with every part that reads or changes the
// settings; read it with settings_snapshot, change it with modify_settings.
class SettingsHolder {
 public:
  SettingsHolder(std::shared_ptr<platform::FileSystem> files, std::filesystem::path path,
                 Settings initial)
      : files_(std::move(files)), path_(std::move(path)), record_(std::move(initial)) {}
  SettingsHolder(const SettingsHolder&) = delete;
  SettingsHolder& operator=(const SettingsHolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Holds `settings` without writing the file (start-up's load, tests).
  void hold(Settings settings) { record_.set(std::move(settings)); }

 private:
  friend Settings settings_snapshot(const SettingsHolder& held);
  friend Result<Settings> modify_settings(SettingsHolder& held,
                                          const std::function<void(Settings&)>& change);

  std::shared_ptr<platform::FileSystem> files_;
  std::filesystem::path path_;
  Locked<Settings> record_;
};

}  // namespace sorv_lib
