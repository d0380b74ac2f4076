// The pages' console in the program's log. Our module in the pages' web process hands each
// message of a page's console (uncaught errors, refused and failed loads, the pages' own console
// calls) to its view, and the view writes it here; WebKit's own printing of the console to
// standard output stays off, so a normal run's terminal stays quiet.
//
// Levels: an uncaught exception in a page and a load the content-security policy refused are
// faults of the pages and are logged at warning; network and resource-load failures (a backend
// that cannot be reached, a refused cross-origin request) and everything else at debug.
#pragma once

#include <spdlog/common.h>

#include <cstdint>
#include <string_view>

namespace sorv_lib::platform {

// WebKit's kinds and levels of console message, with WebKit's numbers (the module sends those).
enum class ConsoleSource : std::uint32_t { JavaScript, Network, ConsoleApi, Security, Other };
enum class ConsoleLevel : std::uint32_t { Info, Log, Warning, Error, Debug };

struct ConsoleMessage {
  ConsoleSource source = ConsoleSource::Other;
  ConsoleLevel level = ConsoleLevel::Log;
  std::string_view text;
  std::uint32_t line = 0;
  std::string_view source_id;  // the script's or document's address; may be empty
};

// The log level a message of the pages' console is written at.
spdlog::level::level_enum console_log_level(const ConsoleMessage& message);

// Writes a message of the page in window `label` to the log at its level: "page LABEL: TEXT
// (SOURCE:LINE)", the text cut to a few kilobytes.
void log_page_console(std::string_view label, const ConsoleMessage& message);

}  // namespace sorv_lib::platform
