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
#include <vector>

#include <nlohmann/json.hpp>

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

// The settings record. Field order is the key order of the file and of settings_to_value.
struct Settings {
  uint32_t cloud_consent_version = 0;
  std::string hotkey = "Ctrl+Space";
  HotkeyMode hotkey_mode = HotkeyMode::Hold;
  std::optional<std::string> hands_free_hotkey = "Ctrl+Shift";
  std::string cancel_hotkey = "Escape";
  std::optional<std::string> paste_last_hotkey = "Shift+Alt+Z";
  uint32_t settings_migrations = 2;
  std::optional<std::string> mic_id;
  bool polish_enabled = true;
  std::string language = "auto";
  UiLanguage ui_language = UiLanguage::Auto;
  Theme theme = Theme::Auto;
  bool sorv_bar_visible = true;
  float sorv_bar_opacity = 0.93f;
  bool idle_bar_visible = true;
  Style style = Style::Casual;
  Mode mode = Mode::Refine;
  std::optional<std::string> user_email;
  std::optional<std::string> user_name;
  std::optional<std::string> proxy_url;  // default_settings() sets the default backend URL
  bool launch_at_startup = true;
  std::optional<std::string> autostart_exe_path;
  bool smart_formatting = true;
  std::vector<std::string> term_packs;
  std::vector<std::string> spoken_languages;
  bool intent_enabled = true;
  bool tone_enabled = true;
  bool keep_clipboard = false;
  bool meeting_speaker_hint_dismissed = false;
  FmtMode fmt_mode = FmtMode::Standard;
  bool fmt_fillers = true;
  bool fmt_selfcorrect = true;
  bool fmt_ampm = false;
  bool fmt_handles = true;
  bool fmt_chatcasual = false;
  bool fmt_chatcasual_auto = true;
  std::vector<std::string> voice_commands_off;
  QuickMode quick_mode = QuickMode::Structured;
  bool quick_mode_double_ctrl = true;
  bool tap_latches = true;

  bool operator==(const Settings&) const = default;
};

// A fresh record: the defaults, with the default backend base URL as proxy_url.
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

// The start-up load from the data folder: the defaults when "settings.json" is missing or
// unusable (an unusable file is first copied to "settings.json.bad"), the old backend URL
// replaced, then migrations up to 2 and, when any ran, the record written back. An Io error
// when the file exists but cannot be read.
Result<Settings> load_settings(platform::FileSystem& files, const std::filesystem::path& data_dir);

// A text field the patch can leave alone (nullopt), clear (holds nullopt) or set.
using ClearableText = std::optional<std::optional<std::string>>;

// What a page may change in one update_settings call: every field but settings_migrations
// and autostart_exe_path, each optional. Only the six ClearableText fields can be cleared.
struct SettingsPatch {
  std::optional<uint32_t> cloud_consent_version;
  std::optional<std::string> hotkey;
  std::optional<HotkeyMode> hotkey_mode;
  ClearableText hands_free_hotkey;
  std::optional<std::string> cancel_hotkey;
  ClearableText paste_last_hotkey;
  ClearableText mic_id;
  std::optional<bool> polish_enabled;
  std::optional<std::string> language;
  std::optional<UiLanguage> ui_language;
  std::optional<Theme> theme;
  std::optional<bool> sorv_bar_visible;
  std::optional<float> sorv_bar_opacity;
  std::optional<bool> idle_bar_visible;
  std::optional<Style> style;
  std::optional<Mode> mode;
  ClearableText user_email;
  ClearableText user_name;
  ClearableText proxy_url;
  std::optional<bool> launch_at_startup;
  std::optional<bool> smart_formatting;
  std::optional<std::vector<std::string>> term_packs;
  std::optional<std::vector<std::string>> spoken_languages;
  std::optional<bool> intent_enabled;
  std::optional<bool> tone_enabled;
  std::optional<bool> keep_clipboard;
  std::optional<bool> meeting_speaker_hint_dismissed;
  std::optional<FmtMode> fmt_mode;
  std::optional<bool> fmt_fillers;
  std::optional<bool> fmt_selfcorrect;
  std::optional<bool> fmt_ampm;
  std::optional<bool> fmt_handles;
  std::optional<bool> fmt_chatcasual;
  std::optional<bool> fmt_chatcasual_auto;
  std::optional<std::vector<std::string>> voice_commands_off;
  std::optional<QuickMode> quick_mode;
  std::optional<bool> quick_mode_double_ctrl;
  std::optional<bool> tap_latches;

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
