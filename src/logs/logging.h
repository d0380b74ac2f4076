// Logging of the desktop application: standard output always, and, when the data folder is
// known, one file per UTC day in its "logs" folder ("sorv.log.YYYY-MM-DD"), written by a
// background thread through a bounded queue that drops new lines when full. Warnings and
// above are flushed to the file before the logging call returns, so the lines written just
// before a hard exit are in the file. The console modes log to standard error only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace sorv_lib {

// The daily UTC log file sink. Formatting happens in the caller's thread; the file is written
// by the writer thread, which reopens the next day's file at each UTC midnight and appends to
// an existing file. Old files are never deleted.
class DailyUtcFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t kQueueLines = 128'000;

  DailyUtcFileSink(std::filesystem::path folder, std::size_t capacity = kQueueLines);
  ~DailyUtcFileSink() override;

  // Starts the writer thread (lines logged before wait in the queue).
  void start();
  // Waits until every queued line is in the file (at most `limit`; a writer that hangs on a
  // stuck disk must not hang a hard exit). Returns at once before start().
  void drain(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Lines dropped because the queue was full.
  uint64_t dropped() const;

  // "sorv.log.YYYY-MM-DD" for the UTC day of `when`.
  static std::string file_name_for(std::chrono::system_clock::time_point when);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Waits for the writer: the logger flushes on warnings and above, and before a hard exit.
  void flush_() override { drain(); }

 private:
  struct Line {
    std::string file_name;
    std::string text;
  };
  void write_loop();

  std::filesystem::path folder_;
  std::size_t capacity_;
  mutable std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Line> queue_;
  bool writing_ = false;
  bool stopping_ = false;
  uint64_t dropped_ = 0;
  std::thread writer_;
};

// Keeps the file writer alive for the run.
struct LogWriterGuard {
  std::shared_ptr<DailyUtcFileSink> sink;
};

// The core's level from a filter text such as "sorv_lib=info,warn"; none when the text is
// not a valid filter.
std::optional<spdlog::level::level_enum> parse_log_filter(const std::string& filter);

// Sets up the process-wide logger ("sorv_lib"): the filter from $SORV_LOG (default
// "sorv_lib=info,warn"), standard output (coloured unless $NO_COLOR is non-empty), and the
// daily file when `data_dir` is given and its "logs" folder and today's file can be opened.
// Returns the file writer's guard, or none when logging goes to standard output only.
std::optional<LogWriterGuard> init_logging(const std::optional<std::filesystem::path>& data_dir);

// Whether the latest set-up writes the daily log file.
bool log_file_in_use();

// Sets up the process-wide logger of a console mode (set-key, register-mcp): the same filter,
// standard error only, so standard output carries nothing but the mode's result lines.
void init_console_logging();

// Appends one error line to today's log file with async-signal-safe calls only (no
// allocation, no lock, no stdio): the fatal-signal handler's way into the log. Does nothing
// when init_logging set up no file.
void log_error_from_signal_handler(const char* message);

}  // namespace sorv_lib
