// Microphone checks of a take. So far: how a device name is described in telemetry and in the
// per-device noise history, without revealing the name itself. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace sorv_lib::mic_check {

// The kind of device a name suggests: "virtual", "bluetooth", "builtin_array", "usb" or
// "unknown" (keywords matched on the ASCII-lower-cased name, group by group).
std::string device_category(std::string_view name);

// 64-bit FNV-1a of the name's bytes as 16 lower-case hexadecimal digits.
std::string device_hash(std::string_view name);

}  // namespace sorv_lib::mic_check
