// The words a take's failures reach the user with, in the six UI languages ("en", "es", "fr",
// "de", "pt", "ja"; any other code gives English): a service that could not be reached or
// failed, with whether the recording was kept; a dictation typed but not stored; own keys
// without a key. Each text starts with a short code and a colon, which the pages take off.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dictation/take_spool.h"
#include "ground/error.h"

namespace sorv_lib {

// What a failed transcription means for the user: the service (the relay, or the own-key
// providers) could not be reached, failed or answered nonsense; or none of these.
enum class Outage { None, Unreachable, Failed };
Outage outage_of(const AppError& error, TakeMode mode);

// The error a take whose transcription failed is shown with. An outage is said in words,
// without status codes, answer bodies or paths, and says whether the recording was kept (and
// so will be sent again). Other failures are returned as they are.
AppError outage_error_for_user(const AppError& error, TakeMode mode, bool kept,
                               std::string_view lang);

// What the service said when it refused a recording, in its own words (the relay's "error"
// member); none when it gave only a status or an answer body.
std::optional<std::string> refusal_message(const AppError& error);

// The error a refused transcription (a 4xx, a redirect) is shown with: the service's own words
// when it gave some, else that the service refused the recording, without status codes or
// answer bodies. Other failures are returned as they are.
AppError refusal_error_for_user(const AppError& error, TakeMode mode, std::string_view lang);

// The dictation was typed but its history row could not be written, and why:
// "history_not_saved: ...".
std::string history_not_saved_notice(WriteFailure why, std::string_view lang);

// Own keys, and no Groq or OpenAI key stored: how to add one. "missing_key: ...".
std::string own_key_missing_notice(std::string_view lang);

}  // namespace sorv_lib
