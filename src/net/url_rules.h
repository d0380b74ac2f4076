// The one rule for where a request may go when it carries a token or fetches something the
// program will trust: https anywhere, plain http only to this machine (127.0.0.1, [::1] or
// localhost, exactly; "127.evil.example" is a public name). Used by the relay, the account
// and meeting calls and the updater. Pure; callable from any thread.
#pragma once

#include <string_view>

#include "ground/error.h"

namespace sorv_lib {

// True for an https:// URL with a host, or an http:// URL whose host is this machine.
bool https_or_loopback_url(std::string_view url);

// The same as a check of the backend URL (the proxy_url setting): anything else is refused
// with an Other error saying so.
Result<void> check_relay_url(std::string_view proxy_url);

}  // namespace sorv_lib
