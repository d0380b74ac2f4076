#include "settings/settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ground/build_config.h"
#include "ground/text.h"
#include "ground/untrusted_json.h"
#include "platform/file_system.h"

namespace sorv_lib {

namespace {

using Json = nlohmann::json;

// ---- enumerations ----------------------------------------------------------------------

template <typename E>
struct EnumNames;
template <>
struct EnumNames<HotkeyMode> {
  static constexpr std::array<std::string_view, 2> names{"hold", "toggle"};
};
template <>
struct EnumNames<UiLanguage> {
  static constexpr std::array<std::string_view, 7> names{"auto", "en", "es", "fr",
                                                         "de",   "pt", "ja"};
};
template <>
struct EnumNames<Theme> {
  static constexpr std::array<std::string_view, 3> names{"auto", "light", "dark"};
};
template <>
struct EnumNames<Style> {
  static constexpr std::array<std::string_view, 8> names{"formal",     "professional", "casual",
                                                         "friendly",   "verycasual",   "excited",
                                                         "empathetic", "concise"};
};
template <>
struct EnumNames<Mode> {
  static constexpr std::array<std::string_view, 7> names{
      "refine", "personalize", "collaborate", "build", "speak", "summarize", "prompt"};
};
template <>
struct EnumNames<FmtMode> {
  static constexpr std::array<std::string_view, 3> names{"literal", "standard", "smart"};
};
template <>
struct EnumNames<QuickMode> {
  static constexpr std::array<std::string_view, 3> names{"structured", "prompt", "raw"};
};

template <typename E>
constexpr bool kIsSettingsEnum = requires {
  EnumNames<E>::names;
};

// ---- the record's fields, in file order (SORV_SETTINGS_FIELDS) ----------------------------

// What the reader needs to know of a field besides its value.
struct FieldKey {
  std::string_view name;
  bool required;  // a file without this key is unusable
};

template <typename T>
constexpr bool is_required(const T&) {
  return std::is_same_v<T, RequiredKey>;
}

// Calls v(key, field) for every field of the record, in order. S is Settings or const
// Settings.
template <typename S, typename V>
void visit_settings_fields(S& s, V&& v) {
#define SORV_VISIT_FIELD(name, type, fresh, missing, patch) \
  v(FieldKey{#name, is_required(missing)}, s.name);
  SORV_SETTINGS_FIELDS(SORV_VISIT_FIELD)
#undef SORV_VISIT_FIELD
}

// Calls v(key, field) for every field of the patch (all but the fixed ones), in order.
template <typename P, typename V>
void visit_patch_fields(P& p, V&& v) {
#define SORV_VISIT_PATCH_FIELD(name, type, fresh, missing, patch)                \
  if constexpr (!std::is_same_v<settings_patch::patch, settings_patch::Fixed>) { \
    v(std::string_view(#name), p.name);                                          \
  }
  SORV_SETTINGS_FIELDS(SORV_VISIT_PATCH_FIELD)
#undef SORV_VISIT_PATCH_FIELD
}

// The values the reader gives keys that a file lacks (required keys keep the fresh value;
// the reader refuses a file without them).
Settings missing_key_values() {
  Settings s;
  auto take = [](auto& field, const auto& missing) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(missing)>, RequiredKey>) field = missing;
  };
#define SORV_MISSING_VALUE(name, type, fresh, missing, patch) take(s.name, missing);
  SORV_SETTINGS_FIELDS(SORV_MISSING_VALUE)
#undef SORV_MISSING_VALUE
  return s;
}

// ---- reading values ----------------------------------------------------------------------

// One value read into one field; the text is an error message naming the expected type.
using ReadResult = std::optional<std::string>;

std::string type_error(std::string_view key, std::string_view expected, const Json& value) {
  return fmt::format("invalid type for field `{}`: {}, expected {}", key, value.type_name(),
                     expected);
}

ReadResult read_value(std::string_view key, const Json& v, std::string& out) {
  if (!v.is_string()) return type_error(key, "a string", v);
  out = v.get<std::string>();
  return std::nullopt;
}

ReadResult read_value(std::string_view key, const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return type_error(key, "a string or null", v);
  out = v.get<std::string>();
  return std::nullopt;
}

ReadResult read_value(std::string_view key, const Json& v, bool& out) {
  if (!v.is_boolean()) return type_error(key, "a boolean", v);
  out = v.get<bool>();
  return std::nullopt;
}

// Only whole numbers from 0 to 4294967295; a fraction or a negative number is refused.
ReadResult read_value(std::string_view key, const Json& v, uint32_t& out) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) {
      out = static_cast<uint32_t>(n);
      return std::nullopt;
    }
    return fmt::format("invalid value for field `{}`: {} is larger than 4294967295", key, n);
  }
  if (v.is_number_integer() && v.get<int64_t>() == 0) {  // "-0"
    out = 0;
    return std::nullopt;
  }
  return type_error(key, "an integer from 0 to 4294967295", v);
}

// Any JSON number that fits a 32-bit float. A number beyond its range would become
// infinity and could never be written again, so it counts as a wrong type.
ReadResult read_value(std::string_view key, const Json& v, float& out) {
  if (!v.is_number()) return type_error(key, "a number", v);
  const double d = v.get<double>();
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return fmt::format("invalid type for field `{}`: number out of range for a 32-bit float", key);
  }
  out = static_cast<float>(d);
  return std::nullopt;
}

ReadResult read_value(std::string_view key, const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return type_error(key, "an array of strings", v);
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return type_error(key, "an array of strings", v);
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return std::nullopt;
}

template <typename E>
requires kIsSettingsEnum<E> ReadResult read_value(std::string_view key, const Json& v, E& out) {
  if (!v.is_string()) return type_error(key, "a string", v);
  const auto& text = v.get_ref<const std::string&>();
  if (auto value = parse_enum_text<E>(text)) {
    out = *value;
    return std::nullopt;
  }
  std::string expected;
  for (auto name : EnumNames<E>::names) {
    expected += expected.empty() ? "" : ", ";
    expected += fmt::format("`{}`", name);
  }
  return fmt::format("unknown variant `{}` for field `{}`, expected one of {}", text, key,
                     expected);
}

// The library's message without its "[json.exception...] " prefix.
std::string library_message(const std::exception& e) {
  std::string_view what = e.what();
  if (auto end = what.find("] "); what.starts_with("[json.exception") && end != what.npos) {
    what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Parses one JSON value from the whole text (whitespace around it allowed, nothing else).
// The library keeps the last of two equal keys silently; a key given twice in the
// outermost object is refused here instead. The text comes from a file or a page: nesting and width
// are bounded.
Result<Json> parse_strict(std::string_view text) {
  JsonLimits limits;
  limits.refuse_duplicate_top_keys = true;
  return parse_untrusted_json(text, limits);
}

// ---- writing values ----------------------------------------------------------------------

// The shortest decimal that reads back as the same 32-bit float (0.93f gives "0.93").
std::string shortest_float_text(float value) {
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return std::string(buf.data(), end);
}

// A JSON string literal; throws Json::type_error on text that is not UTF-8.
std::string quoted(const std::string& text) {
  return Json(text).dump();
}

// The file form of one value. Lists put one element per line at `indent` + 2 spaces.
struct FileValueWriter {
  std::string& out;
  void operator()(uint32_t v) const { out += std::to_string(v); }
  void operator()(bool v) const { out += v ? "true" : "false"; }
  void operator()(float v) const {
    if (!std::isfinite(v)) throw std::invalid_argument("sorv_bar_opacity is not a finite number");
    out += shortest_float_text(v);
  }
  void operator()(const std::string& v) const { out += quoted(v); }
  void operator()(const std::optional<std::string>& v) const { out += v ? quoted(*v) : "null"; }
  void operator()(const std::vector<std::string>& items) const {
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
      out += "    ";
      out += quoted(items[i]);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  template <typename E>
  requires kIsSettingsEnum<E>
  void operator()(E v) const { out += quoted(std::string(enum_text(v))); }
};

struct ToValue {
  nlohmann::ordered_json operator()(uint32_t v) const { return v; }
  nlohmann::ordered_json operator()(bool v) const { return v; }
  // Kept as the double nearest the float's shortest text, so 0.93f shows as 0.93.
  nlohmann::ordered_json operator()(float v) const {
    if (!std::isfinite(v)) return nullptr;
    return std::strtod(shortest_float_text(v).c_str(), nullptr);
  }
  nlohmann::ordered_json operator()(const std::string& v) const { return v; }
  nlohmann::ordered_json operator()(const std::optional<std::string>& v) const {
    if (!v) return nullptr;
    return *v;
  }
  nlohmann::ordered_json operator()(const std::vector<std::string>& v) const { return v; }
  template <typename E>
  requires kIsSettingsEnum<E> nlohmann::ordered_json operator()(E v) const {
    return std::string(enum_text(v));
  }
};

// ---- applying the patch ------------------------------------------------------------------

std::optional<std::string> none_if_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

template <typename T>
const T& patched(const T& value, settings_patch::AsGiven) {
  return value;
}
float patched(float value, settings_patch::Opacity) {
  return std::min(std::max(value, 0.2f), 1.0f);
}
std::optional<std::string> patched(const std::string& text, settings_patch::Email) {
  return none_if_empty(unicode_lowercase(trim_unicode(text)));
}
std::optional<std::string> patched(const std::string& text, settings_patch::Name) {
  return none_if_empty(trim_unicode(text));
}
std::optional<std::string> patched(const std::string& text, settings_patch::Url) {
  return none_if_empty(std::string(trim_trailing_slashes(trim_unicode(text))));
}

void apply_patch_field(NotInPatch, auto&, settings_patch::Fixed) {}

template <typename T, typename Rule>
void apply_patch_field(const std::optional<T>& change, T& field, Rule rule) {
  if (change) field = patched(*change, rule);
}

// A null in the patch clears the field.
template <typename Rule>
void apply_patch_field(const ClearableText& change, std::optional<std::string>& field, Rule rule) {
  if (!change) return;
  if (*change) {
    field = patched(**change, rule);
  } else {
    field.reset();
  }
}

// ---- load ----------------------------------------------------------------------------------

const char* text_or_none(const std::optional<std::string>& text) {
  return text ? text->c_str() : "(none)";
}

// Migration 1: hotkey pairs of older versions that collide become the default pair.
void migrate_hotkey_pairs(Settings& s) {
  const auto& hands_free = s.hands_free_hotkey;
  const bool old_pair =
      (s.hotkey == "Ctrl+Space" && hands_free == "Ctrl+Shift+Space") ||
      ((s.hotkey == "Ctrl+Z" || s.hotkey == "Ctrl+Win" || s.hotkey == "Ctrl+Win+Space") &&
       hands_free == "Ctrl+Space");
  if (old_pair) {
    const Settings defaults = default_settings();
    s.hotkey = defaults.hotkey;
    s.hands_free_hotkey = defaults.hands_free_hotkey;
    spdlog::info("migration 1: hotkeys -> {} / {}", s.hotkey, text_or_none(s.hands_free_hotkey));
  } else {
    spdlog::info("migration 1: custom hotkeys kept as-is");
  }
  s.settings_migrations = 1;
}

// Migration 2: "Ctrl+Win+Space" is taken by the operating system on the older platform.
void migrate_reserved_hotkeys(Settings& s) {
  const Settings defaults = default_settings();
  if (s.hands_free_hotkey == "Ctrl+Win+Space") {
    s.hands_free_hotkey = defaults.hands_free_hotkey;
    spdlog::info("migration 2: hands-free Ctrl+Win+Space (OS-reserved) -> {}",
                 text_or_none(s.hands_free_hotkey));
  }
  if (s.hotkey == "Ctrl+Win+Space") {
    s.hotkey = defaults.hotkey;
    spdlog::info("migration 2: primary Ctrl+Win+Space (OS-reserved) -> {}", s.hotkey);
  }
  s.settings_migrations = 2;
}

// Where an unusable settings file is kept: "settings.json.bad", or, when that already holds
// another unusable file from an earlier start, the first of "settings.json.bad.1", ".2", ...
// that is free or holds these very bytes. A copy kept once is never replaced.
std::filesystem::path unusable_copy_path(platform::FileSystem& files,
                                         const std::filesystem::path& path, std::string_view text) {
  for (int n = 0;; ++n) {
    std::filesystem::path kept = path;
    kept += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
    if (!files.exists(kept)) return kept;
    if (auto held = files.read_file(kept); held && *held == text) return kept;
  }
}

// Keeps an unusable settings file next to it before a later save replaces it. What the user
// is told: none when these very bytes were kept at an earlier start (they were told then).
std::optional<UnusableSettings> keep_unusable_file(platform::FileSystem& files,
                                                   const std::filesystem::path& path,
                                                   std::string_view text,
                                                   const AppError& reader_error) {
  const std::filesystem::path kept = unusable_copy_path(files, path, text);
  const bool kept_before = files.exists(kept);
  if (auto copied = files.write_file_atomic(kept, text); !copied) {
    spdlog::warn("settings file {} is unusable ({}) and could not be kept as {}: {}", path.string(),
                 reader_error.text(), kept.string(), copied.error().text());
    return UnusableSettings{};
  }
  spdlog::warn("settings file {} is unusable ({}); kept it as {} and using the defaults",
               path.string(), reader_error.text(), kept.string());
  if (kept_before) return std::nullopt;
  return UnusableSettings{kept};
}

}  // namespace

// ---- public ------------------------------------------------------------------------------

template <typename E>
std::string_view enum_text(E value) {
  return EnumNames<E>::names.at(static_cast<size_t>(value));
}

template <typename E>
std::optional<E> parse_enum_text(std::string_view text) {
  const auto& names = EnumNames<E>::names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

#define SORV_SETTINGS_ENUM(E)                \
  template std::string_view enum_text<E>(E); \
  template std::optional<E> parse_enum_text<E>(std::string_view);
SORV_SETTINGS_ENUM(HotkeyMode)
SORV_SETTINGS_ENUM(UiLanguage)
SORV_SETTINGS_ENUM(Theme)
SORV_SETTINGS_ENUM(Style)
SORV_SETTINGS_ENUM(Mode)
SORV_SETTINGS_ENUM(FmtMode)
SORV_SETTINGS_ENUM(QuickMode)
#undef SORV_SETTINGS_ENUM

Settings default_settings() {
  return Settings{};
}

Result<Settings> parse_settings(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return fail(parsed.error());
  const Json& object = *parsed;
  if (!object.is_object()) {
    return fail(AppError::other(
        fmt::format("invalid type: {}, expected the settings object", object.type_name())));
  }
  Settings s = missing_key_values();
  std::optional<std::string> error;
  visit_settings_fields(s, [&](FieldKey key, auto& field) {
    if (error) return;
    auto it = object.find(key.name);
    if (it == object.end()) return;
    error = read_value(key.name, *it, field);
  });
  if (error) return fail(AppError::other(*error));
  visit_settings_fields(s, [&](FieldKey key, const auto&) {
    if (!error && key.required && !object.contains(key.name)) {
      error = fmt::format("missing field `{}`", key.name);
    }
  });
  if (error) return fail(AppError::other(*error));
  return s;
}

Result<std::string> write_settings_json(const Settings& settings) {
  std::string out = "{\n";
  try {
    bool first = true;
    visit_settings_fields(settings, [&](FieldKey key, const auto& field) {
      if (!first) out += ",\n";
      first = false;
      out += "  \"";
      out += key.name;
      out += "\": ";
      FileValueWriter{out}(field);
    });
  } catch (const std::exception& e) {
    return fail(AppError::other(fmt::format("json: {}", library_message(e))));
  }
  out += "\n}";
  return out;
}

nlohmann::ordered_json settings_to_value(const Settings& settings) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  visit_settings_fields(settings, [&](FieldKey key, const auto& field) {
    object[std::string(key.name)] = ToValue{}(field);
  });
  return object;
}

std::string_view serialize_quick_mode(QuickMode mode) {
  return enum_text(mode);
}

Settings settings_snapshot(const SettingsHolder& held) {
  return held.record_.get();
}

Result<Settings> load_settings(platform::FileSystem& files, const std::filesystem::path& data_dir,
                               std::optional<UnusableSettings>* unusable) {
  const auto path = data_dir / "settings.json";
  const platform::FileInfo info = files.info(path);
  if (info.kind == platform::FileKind::Missing) return default_settings();
  // A FIFO or a device in the file's place, or a file too large to be ours, is reported and
  // left alone; a folder in its place fails the read below.
  if (info.kind == platform::FileKind::Other || info.size > platform::kMaxFileBytes) {
    spdlog::warn("settings file {} is unusable ({}); using the defaults", path.string(),
                 info.kind == platform::FileKind::Other
                     ? std::string("not a regular file")
                     : fmt::format("larger than {} MiB", platform::kMaxFileBytes >> 20));
    return default_settings();
  }
  auto text = files.read_file(path);
  if (!text) return fail(text.error());

  auto parsed = parse_settings(*text);
  if (!parsed) {
    auto told = keep_unusable_file(files, path, *text, parsed.error());
    if (unusable) *unusable = std::move(told);
    return default_settings();
  }
  Settings s = std::move(*parsed);

  // Older versions stored no backend URL, or the earlier default one.
  if (!s.proxy_url || *s.proxy_url == build::kEarlierDefaultBackendUrl) {
    s.proxy_url = build::kDefaultBackendUrl;
  }

  if (s.settings_migrations >= 2) return s;
  if (s.settings_migrations == 0) migrate_hotkey_pairs(s);
  migrate_reserved_hotkeys(s);

  auto bytes = write_settings_json(s);
  if (!bytes) {
    spdlog::warn("could not serialize migrated settings: {}", bytes.error().text());
  } else if (auto written = files.write_file_atomic(path, *bytes); !written) {
    spdlog::warn("could not persist settings migration: {}", written.error().text());
  }
  return s;
}

Result<SettingsPatch> deserialize_settings_patch(const nlohmann::json& value) {
  if (!value.is_object()) {
    return fail(AppError::other(
        fmt::format("invalid type: {}, expected a settings patch object", value.type_name())));
  }
  SettingsPatch patch;
  std::optional<std::string> error;
  visit_patch_fields(patch, [&](std::string_view key, auto& field) {
    if (error) return;
    auto it = value.find(key);
    if (it == value.end()) return;
    using Field = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<Field, ClearableText>) {
      field.emplace();  // null: clear
      if (!it->is_null()) error = read_value(key, *it, *field);
    } else {
      if (it->is_null()) return;  // null: no change
      typename Field::value_type read{};
      error = read_value(key, *it, read);
      if (!error) field = std::move(read);
    }
  });
  if (error) return fail(AppError::other(*error));
  return patch;
}

Result<SettingsPatch> parse_settings_patch(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return fail(parsed.error());
  return deserialize_settings_patch(*parsed);
}

void apply_settings_patch(const SettingsPatch& p, Settings& s) {
#define SORV_APPLY_PATCH_FIELD(name, type, fresh, missing, patch) \
  apply_patch_field(p.name, s.name, settings_patch::patch{});
  SORV_SETTINGS_FIELDS(SORV_APPLY_PATCH_FIELD)
#undef SORV_APPLY_PATCH_FIELD
}

std::optional<std::string> backend_url(const Settings& settings) {
  if (!settings.proxy_url) return std::nullopt;
  return patched(*settings.proxy_url, settings_patch::Url{});
}

bool eq_ignore_case_opt(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return unicode_lowercase(trim_unicode(*a)) == unicode_lowercase(trim_unicode(*b));
}

Result<Settings> modify_settings(SettingsHolder& holder,
                                 const std::function<void(Settings&)>& change) {
  return holder.record_.with([&](Settings& held) -> Result<Settings> {
    Settings next = held;
    change(next);
    if (!eq_ignore_case_opt(next.user_email, held.user_email) || next.proxy_url != held.proxy_url) {
      next.cloud_consent_version = 0;
    }
    auto bytes = write_settings_json(next);
    if (!bytes) return fail(bytes.error());
    if (auto written = holder.files_->write_file_atomic(holder.path_, *bytes); !written) {
      return fail(written.error());
    }
    held = std::move(next);
    return held;
  });
}

}  // namespace sorv_lib
