/*
 * Builds the multipart body and the time limit for one relay upload. relay_form_options copies the
 * take's settings into RelayFormOptions and joins the lists with commas. The caller then fills in
 * the fields that belong to the take, build_relay_form lays out the parts, and relay_time_limit
 * sets the request timeout from the size of the audio.
 */
#include "dictation/relay_form.h"

#include <algorithm>

#include <fmt/format.h>

#include "ground/build_config.h"
#include "net/multipart.h"

namespace sorv_lib {

namespace {

// The most parts one form can hold: 18 that are always sent plus 6 optional ones (cmd_off,
// client_timing, app_cat, no_store and the two caret parts).
constexpr std::size_t kFormParts = 24;

std::string joined(const std::vector<std::string>& items) {
  // E.g. {"en","de"} gives "en,de"; an empty list gives an empty string.
  return fmt::format("{}", fmt::join(items, ","));
}

const char* text_of(bool value) {
  return value ? "true" : "false";
}

}  // namespace

RelayFormOptions relay_form_options(const Settings& s) {
  RelayFormOptions o;
  o.language = s.language;
  o.style = s.style;
  o.tone_on = s.tone_enabled;
  o.mode = s.mode;
  o.intent_on = s.intent_enabled;
  o.formatting = s.smart_formatting;
  o.polish = s.polish_enabled;
  o.packs = joined(s.term_packs);
  o.spoken = joined(s.spoken_languages);
  o.fmt_mode = s.fmt_mode;
  o.fmt_fillers = s.fmt_fillers;
  o.fmt_selfcorrect = s.fmt_selfcorrect;
  o.fmt_ampm = s.fmt_ampm;
  o.fmt_handles = s.fmt_handles;
  o.fmt_chatcasual = s.fmt_chatcasual;
  o.cmd_off = joined(s.voice_commands_off);
  return o;
}

std::size_t RelayUpload::size() const {
  std::size_t n = 0;
  for (const auto& piece : body) n += piece.bytes.size();
  return n;
}

RelayUpload build_relay_form(const EncodedAudio& audio, std::string_view request_id,
                             const RelayFormOptions& o) {
  // The form is sized from the variable-length values plus one part overhead for each possible
  // part.
  const std::size_t text_bytes = o.language.size() + o.packs.size() + o.spoken.size() +
                                 o.cmd_off.size() + o.client_timing.size() + request_id.size() +
                                 o.app_cat.value_or("").size() +
                                 (o.caret ? o.caret->text.size() : 0);
  MultipartForm form(text_bytes + kFormParts * kMultipartPartOverhead);
  // Missing audio becomes an empty file part rather than no part at all, so "file" still comes
  // first.
  const std::span<const std::uint8_t> bytes =
      audio.bytes ? std::span<const std::uint8_t>(*audio.bytes) : std::span<const std::uint8_t>();
  form.add_file_piece("file", audio.file_name, audio.media_type, audio.bytes, bytes);
  form.add_text("language", o.language);
  // When tone is off the relay gets "none" instead of the stored style; the same goes for mode
  // when intent is off.
  form.add_text("style", o.tone_on ? enum_text(o.style) : "none");
  form.add_text("mode", o.intent_on ? enum_text(o.mode) : "none");
  form.add_text("formatting", text_of(o.formatting));
  form.add_text("polish", text_of(o.polish));
  form.add_text("packs", o.packs);
  form.add_text("spoken", o.spoken);
  form.add_text("fmt_mode", enum_text(o.fmt_mode));
  form.add_text("fmt_fillers", text_of(o.fmt_fillers));
  form.add_text("fmt_selfcorrect", text_of(o.fmt_selfcorrect));
  form.add_text("fmt_lists", text_of(o.formatting));  // no setting of its own
  form.add_text("fmt_ampm", text_of(o.fmt_ampm));
  form.add_text("fmt_handles", text_of(o.fmt_handles));
  form.add_text("fmt_chatcasual", text_of(o.fmt_chatcasual));
  form.add_text("request_id", request_id);
  // A protocol identifier the relay keys on, not a description of this machine.
  form.add_text("source", "windows");
  form.add_text("app_version", build::kVersion);
  // Optional parts that are empty or unset are left out completely, not sent as empty values.
  if (!o.cmd_off.empty()) form.add_text("cmd_off", o.cmd_off);
  if (!o.client_timing.empty()) form.add_text("client_timing", o.client_timing);
  if (o.app_cat) form.add_text("app_cat", *o.app_cat);
  if (o.no_store) form.add_text("no_store", "1");
  if (o.caret) {
    form.add_text("ins_field_start", text_of(o.caret->at_start));
    form.add_text("ins_prev_char", o.caret->text);
  }
  RelayUpload upload;
  upload.content_type = form.content_type();
  upload.body = form.finish_pieces();
  return upload;
}

std::chrono::seconds relay_time_limit(std::size_t audio_bytes) {
  // Counts whole MiB only, rounded down: 3,000,000 bytes is 2 MiB and gives 30 s; 5 MiB gives 30 +
  // 2×3 = 36 s; from 32 MiB on the extra time is capped at 60, giving 90 s.
  const auto mib = static_cast<long long>(audio_bytes / 1'048'576);
  return std::chrono::seconds(30 + std::min(2 * std::max(0LL, mib - 2), 60LL));
}

}  // namespace sorv_lib
