// Bodies of the system commands that are worth calling directly (benchmarks, tests).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/context.h"

namespace sorv_lib::commands {

// The machine's id as the pages may see it: HMAC-SHA256 keyed with the 16 bytes of the
// machine id ("/etc/machine-id": 32 hexadecimal digits and a line feed) over the 16 bytes of
// the application id, its first 16 bytes as a lower-case version 4 UUID. Other programs
// derive other ids, and none of them leads back to the machine id. None for a text that is
// not a machine id (or is all zeros) and for an application id that is not 32 hex digits.
std::optional<std::string> app_specific_machine_id(std::string_view machine_id_text,
                                                   std::string_view app_id_hex);

// Whether a meeting operation runs, a meeting records (for less than 8 hours) or a dictation
// take is under way. A take marker four hours old or more is stuck: it is reported once per
// process and cleared, and counts as not busy. Polled by the page updater: reads a few values,
// writes only that report.
bool is_busy(CommandContext& state);

}  // namespace sorv_lib::commands
