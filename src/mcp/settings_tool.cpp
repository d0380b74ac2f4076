/*
 * Implements the get_formatting_settings tool. It reads and parses the settings file on every
 * call, then returns a chosen set of formatting fields as pretty-printed JSON text under
 * descriptive key names. A read or parse failure becomes an internal-error RPC failure that
 * carries the path or the parse message.
 */
#include <fmt/format.h>

#include "settings/settings.h"
#include "platform/file_system.h"
#include "mcp/tool_bodies.h"

namespace sorv_lib::mcp {

RpcResult<std::string> get_formatting_settings(McpHandler& h, const ojson&) {
  auto file = platform::read_regular_file(h.settings_path);
  // The file is read on each call, so changes saved by the app show without restarting the server.
  if (!file.ok()) {
    return rpc_fail(kInternalError,
                    fmt::format("could not read Sorvanel settings at {}: {}",
                                h.settings_path.string(), file.error_text()));
  }
  auto settings = parse_settings(file.bytes);
  if (!settings) {
    return rpc_fail(kInternalError, fmt::format("Sorvanel settings file could not be parsed: {}",
                                                fmt_app_error(settings.error())));
  }
  const Settings& s = *settings;
  ojson tone = ojson::object();
  tone["enabled"] = s.tone_enabled;
  // Enum fields are returned as text through enum_text; tone and intent are nested objects.
  tone["style"] = std::string(enum_text(s.style));
  ojson intent = ojson::object();
  intent["enabled"] = s.intent_enabled;
  intent["mode"] = std::string(enum_text(s.mode));

  ojson answer = ojson::object();
  answer["ai_cleanup_enabled"] = s.polish_enabled;
  answer["formatting_mode"] = std::string(enum_text(s.fmt_mode));
  answer["smart_formatting"] = s.smart_formatting;
  answer["remove_filler_words"] = s.fmt_fillers;
  answer["apply_spoken_self_corrections"] = s.fmt_selfcorrect;
  answer["convert_spoken_times_to_am_pm"] = s.fmt_ampm;
  answer["convert_spoken_social_handles"] = s.fmt_handles;
  answer["chat_register_always"] = s.fmt_chatcasual;
  answer["chat_register_auto_in_messaging_apps"] = s.fmt_chatcasual_auto;
  answer["tone"] = std::move(tone);
  answer["intent"] = std::move(intent);
  answer["dictation_language"] = s.language;
  answer["specialty_term_packs"] = s.term_packs;
  // Indented by two spaces; the replace handler keeps invalid UTF-8 in a text field, such as the
  // language, from throwing.
  return answer.dump(2, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace sorv_lib::mcp
