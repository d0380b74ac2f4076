// The relay upload of one take: the take's choices as form options, the multipart form in
// the order the relay reads it, and the time limit that grows with the upload. Pure
// functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/take_audio.h"
#include "net/http.h"
#include "settings/settings.h"

namespace sorv_lib {

// What the target field holds just before the caret.
struct CaretContext {
  std::string text;  // the character before the caret; empty at the start
  bool at_start = false;
};

// The values one relay exchange sends besides the audio, taken from the take's settings copy
// (after its quick-mode and terminal adjustments) and the take's own flags.
struct RelayFormOptions {
  std::string language = "auto";
  Style style = Style::Casual;
  bool tone_on = true;
  Mode mode = Mode::Refine;
  bool intent_on = true;
  bool formatting = true;
  bool polish = true;
  std::string packs;   // term packs joined with ","
  std::string spoken;  // spoken languages joined with ","
  FmtMode fmt_mode = FmtMode::Standard;
  bool fmt_fillers = true;
  bool fmt_selfcorrect = true;
  bool fmt_ampm = false;
  bool fmt_handles = true;
  bool fmt_chatcasual = false;  // the take's chat-casual flag
  std::string cmd_off;          // voice commands turned off, joined with ","
  std::string client_timing;    // may be empty
  std::optional<std::string> app_cat;
  bool no_store = false;  // the take comes from a private browser window
  std::optional<CaretContext> caret;
};

// The settings-derived options; the take then sets fmt_chatcasual, client_timing, app_cat,
// no_store and caret from what it learned of the target.
RelayFormOptions relay_form_options(const Settings& take_settings);

struct RelayUpload {
  std::string content_type;  // multipart/form-data with its boundary
  std::vector<BodyPiece> body;
  std::size_t size() const;  // of the whole body
};

// The form: "file" first, then the text parts in the relay's order, the optional ones only
// when they have something to say. The audio is not copied: the body refers to it.
RelayUpload build_relay_form(const EncodedAudio& audio, std::string_view request_id,
                             const RelayFormOptions& options);

// 30 s up to 3 MiB minus one byte, 2 s more for each further whole MiB, at most 90 s.
std::chrono::seconds relay_time_limit(std::size_t audio_bytes);

}  // namespace sorv_lib
