// Which backend addresses the access token may travel to. Pure functions; any thread.
#pragma once

#include <string_view>

#include "ground/error.h"

namespace sorv_lib {

// The access token only travels to an https:// backend, or to http:// on this machine
// (127.0.0.1, [::1], localhost): true for such an address.
bool backend_url_allowed(std::string_view proxy_url);
// The same as a check: anything else is refused with an Other error saying so.
Result<void> check_relay_url(std::string_view proxy_url);

}  // namespace sorv_lib
