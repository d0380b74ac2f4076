// Reads one secret of the Secret Service by speaking D-Bus on the session bus socket itself,
// without libsecret and GLib. Loading those libraries and starting GLib's bus thread costs a
// console mode's start many times its own work, and the MCP mode reads one secret (the
// session file's key) before its first answer. Only the common case is handled here: an
// unlocked item that matches. Everything else (no match, a locked collection that needs a
// prompt, a bus or service that answers unexpectedly) is left to libsecret.
// Any thread; each call uses its own connection.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ground/error.h"

namespace sorv_lib::platform {

using SecretAttributes = std::vector<std::pair<std::string, std::string>>;

// The session bus's socket from the environment as GLib finds it: DBUS_SESSION_BUS_ADDRESS,
// else $XDG_RUNTIME_DIR/bus. An abstract socket name starts with a NUL byte. None when
// neither names a Unix socket.
std::optional<std::string> session_bus_socket();

// True when GLib could still find a session bus that session_bus_socket() does not name: the
// address names another transport, or it is unset while an X display is set (D-Bus
// autolaunch).
bool session_bus_beyond_socket();

// The secret of the first unlocked item that has these attributes (the "plain"
// transfer on the user's own bus socket); none when no unlocked item matches; an error when
// there is no bus socket or the bus or the service cannot be used.
Result<std::optional<std::string>> read_unlocked_secret(const SecretAttributes& attributes);

}  // namespace sorv_lib::platform
