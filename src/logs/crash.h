// Crash records ("last-crash.json" in the data folder), the crash handlers that write them
// (uncaught exceptions and std::terminate on any thread, explicit panics, fatal signals) and
// the fatal start-up dialogs. A failed file operation is logged and changes nothing else.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/app_shell.h"
#include "platform/file_system.h"

namespace sorv_lib {

// Set by the first fatal dialog; never reset.
inline std::atomic<bool> FATAL_DIALOG_SHOWN{false};

struct CrashLocation {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
};

// The data folder's "last-crash.json"; none when the data folder is unknown.
std::optional<std::filesystem::path> last_crash_path();

// Cuts `text` to at most `limit` bytes without splitting a character, then escapes it for a
// JSON string: \t \n \r \" \\, other control characters become a space.
std::string json_escape_truncate(std::string_view text, std::size_t limit);

// Writes the record, replacing any earlier one. A failure is logged; the earlier record, if
// any, then stays whole.
void write_crash_record(std::string_view message, const std::optional<CrashLocation>& location,
                        std::string_view phase);
// The same into `path` through `files`.
void write_crash_record(platform::FileSystem& files, const std::filesystem::path& path,
                        std::string_view message, const std::optional<CrashLocation>& location,
                        std::string_view phase);

// Installs the crash handlers (terminate handler, fatal signals), keeping the previous
// terminate handler to call after a record is written.
void install_panic_hook();

// The panic path: log, record, the start-up dialog when still starting, then the previous
// handler ends the process. Used for failures that must end the process.
[[noreturn]] void panic(std::string_view payload,
                        std::source_location where = std::source_location::current());

// Shows the start-up failure dialog once per process and returns when it is closed.
// `stage`: "builder.build", "state.initialize" or "panic".
void show_fatal_startup_dialog(std::string_view stage, std::string_view message);

// Who shows the fatal dialogs and opens their links. The desktop program hands over the
// window system's own at its start; without one the dialog's text goes to standard error and
// no link is opened. Tests put a double here.
void set_fatal_dialog_presenter(platform::DialogPresenter present,
                                std::function<void(const std::string&)> open_url);

struct LastCrash {
  nlohmann::ordered_json record;  // null when there is none
  std::optional<int64_t> at;
};
// Reads the record for the start-up health report; an unusable record is deleted.
LastCrash read_last_crash();
// The health report's completion callback: a delivered report deletes the record it carried;
// after the third undelivered report it is deleted too.
void ack_last_crash(std::optional<int64_t> at, bool delivered);
// The same for the record at `path`, through `files`. A failed write or removal is logged and
// leaves the record as it was: the report is then sent once more.
void ack_crash_record(platform::FileSystem& files, const std::filesystem::path& path,
                      std::optional<int64_t> at, bool delivered);

}  // namespace sorv_lib
