// Transport failures of a relay upload: the class a failure falls into, whether a retry
// should move to the IPv4-only client, and the message the user reads, in six languages.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "ground/error.h"

namespace sorv_lib {

// "timeout", "dns", "tls", "connect", "reset", "send" or "other".
const char* classify_network_error(const AppError& error);

// True for "send", "reset", "connect" and "timeout".
bool use_fallback_for(std::string_view failure_class);

// The message for the class in the UI language `lang` ("es", "fr", "de", "pt", "ja"; any
// other value gives English). Every message starts with "network: ".
std::string network_error_message(std::string_view failure_class, std::string_view lang);

// The host of the default backend, named in the blocked-connection message.
std::string backend_host();

}  // namespace sorv_lib
