/*
 * Builds the process-wide logger: a console sink plus, when the data folder's "logs" folder and
 * today's file can be opened, a DailyUtcFileSink. Callers format and queue lines on their own
 * thread, and one writer thread appends them to per-day files. init_logging and
 * init_console_logging each replace the default logger and set two globals: whether a file is in
 * use, and the folder the fatal-signal path writes to without locks. parse_log_filter reduces the
 * filter text to the single level the logger applies.
 */
#include "logs/logging.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "ground/fixed_text.h"
#include "platform/file_system.h"

namespace sorv_lib {

namespace fs = std::filesystem;

namespace {
// Times are UTC with microseconds (%f); %^ and %$ bound the coloured level on the console.
// log_error_from_signal_handler rebuilds this same layout by hand, so the two must change
// together.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";
// Parses to info: a sorv_lib target outranks the bare fallback level.
constexpr const char* kDefaultFilter = "sorv_lib=info,warn";

// The "logs" folder of the file output, for the fatal-signal handler (which may not allocate).
// Written by init_logging before the crash handlers are installed, read only afterwards.
char g_signal_log_folder[4096] = {0};
// Read by log_file_in_use; replaced by each set-up call.
std::atomic<bool> g_file_in_use{false};

void set_signal_log_folder(const std::optional<fs::path>& folder) {
  const std::string text = folder ? folder->string() : std::string();
  // A path that cannot fit with its terminating zero clears the folder, so the signal path writes
  // nothing rather than to a cut path. An empty optional yields an empty text, which also disables
  // it.
  if (text.size() >= sizeof g_signal_log_folder) {
    g_signal_log_folder[0] = 0;
    return;
  }
  std::memcpy(g_signal_log_folder, text.c_str(), text.size() + 1);
}

spdlog::level::level_enum filter_level() {
  const char* env_filter = std::getenv("SORV_LOG");
  auto level = env_filter ? parse_log_filter(env_filter) : std::nullopt;
  // An unset or invalid $SORV_LOG falls back to the default, which always parses, so the
  // dereference below has a value.
  if (!level) level = parse_log_filter(kDefaultFilter);
  return *level;
}

// Opens a log file for appending; a new file is private to the user (0600).
std::FILE* open_log_file(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of started child processes; the 0600 mode applies only when
  // the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  // Without this close, a failed fdopen would leak the descriptor.
  if (!file) ::close(fd);
  return file;
}

// Every sink needs its own formatter instance, so each call makes a new one.
std::unique_ptr<spdlog::formatter> line_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc,
                                                     std::string("\n"));
}
}  // namespace

DailyUtcFileSink::DailyUtcFileSink(fs::path folder, std::size_t capacity)
    : folder_(std::move(folder)), capacity_(capacity) {
  set_formatter_(line_formatter());
}

DailyUtcFileSink::~DailyUtcFileSink() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the mutex so the writer's wait predicate sees it. The writer still writes what is
    // queued and exits only once the queue is empty.
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void DailyUtcFileSink::start() {
  // A second call while the writer exists does nothing.
  if (writer_.joinable()) return;
  writer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sorv-log");
    write_loop();
  });
}

std::string DailyUtcFileSink::file_name_for(std::chrono::system_clock::time_point when) {
  // Flooring to whole days in system time gives the UTC day. 23:59:59.9 belongs to that day's
  // file, and a tenth of a second later to the next day's.
  auto day = std::chrono::floor<std::chrono::days>(when);
  std::chrono::year_month_day ymd{day};
  return fmt::format("sorv.log.{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

void DailyUtcFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // The name comes from the message's time, not the write time, so a line logged just before
  // midnight goes to that day's file even when written after it.
  Line line{file_name_for(msg.time), fmt::to_string(formatted)};
  {
    std::lock_guard lock(queue_mutex_);
    // Once capacity lines wait, new ones are counted and discarded, so sink_it_ never waits on the
    // disk.
    if (queue_.size() >= capacity_) {
      ++dropped_;  // never block the caller
      return;
    }
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void DailyUtcFileSink::write_loop() {
  std::FILE* file = nullptr;
  std::string open_name;
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() && stopping_) break;
    // Takes the whole queue at once, so the file calls below run without the lock and loggers can
    // keep queueing.
    std::vector<Line> batch(std::make_move_iterator(queue_.begin()),
                            std::make_move_iterator(queue_.end()));
    queue_.clear();
    // Lets drain tell an empty queue still being written from one already in the file.
    writing_ = true;
    lock.unlock();
    for (const auto& line : batch) {
      // Reopens when the day changes or the last open failed, so a failed open is retried on each
      // following line.
      if (line.file_name != open_name || file == nullptr) {
        if (file) std::fclose(file);
        file = open_log_file(folder_ / line.file_name);
        open_name = line.file_name;
      }
      if (file) std::fwrite(line.text.data(), 1, line.text.size(), file);  // else: lost
    }
    if (file) std::fflush(file);
    lock.lock();
    writing_ = false;
    idle_.notify_all();
  }
  if (file) std::fclose(file);
}

void DailyUtcFileSink::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_mutex_);
  if (!writer_.joinable()) return;
  // Returns at the time limit even when lines remain unwritten.
  idle_.wait_for(lock, limit, [&] { return queue_.empty() && !writing_; });
}

uint64_t DailyUtcFileSink::dropped() const {
  std::lock_guard lock(queue_mutex_);
  return dropped_;
}

// Splits on commas. A bare level sets the fallback; "sorv_lib=L" or "sorv_lib::x=L" sets the core
// level; other targets are checked but ignored, and the last match wins. Any unknown level or
// empty target rejects the whole text. "warn" gives warn, "other=debug" gives off, and ",info" is
// rejected because its empty first part is no level.
std::optional<spdlog::level::level_enum> parse_log_filter(const std::string& filter) {
  auto level_of = [](const std::string& name) -> std::optional<spdlog::level::level_enum> {
    static const std::pair<const char*, spdlog::level::level_enum> kLevels[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
        {"error", spdlog::level::err},   {"off", spdlog::level::off}};
    for (const auto& [text, level] : kLevels) {
      if (name == text) return level;
    }
    return std::nullopt;
  };
  if (filter.empty()) return std::nullopt;
  std::optional<spdlog::level::level_enum> core;
  std::optional<spdlog::level::level_enum> fallback;
  std::stringstream parts(filter);
  std::string part;
  while (std::getline(parts, part, ',')) {
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      auto level = level_of(part);
      if (!level) return std::nullopt;
      fallback = level;
      continue;
    }
    std::string target = part.substr(0, eq);
    auto level = level_of(part.substr(eq + 1));
    if (target.empty() || !level) return std::nullopt;
    if (target == "sorv_lib" || target.starts_with("sorv_lib::")) core = level;
  }
  if (core) return core;
  if (fallback) return fallback;
  return spdlog::level::off;
}

std::optional<LogWriterGuard> init_logging(const std::optional<fs::path>& data_dir) {
  std::vector<spdlog::sink_ptr> sinks;
  const char* no_color = std::getenv("NO_COLOR");
  // A non-empty $NO_COLOR gives plain output; otherwise colour is forced even when output is not a
  // terminal.
  if (no_color && *no_color) {
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  } else {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_color_mode(spdlog::color_mode::always);
    sinks.push_back(console);
  }
  // At this point the only sink is the console one.
  sinks.back()->set_formatter(line_formatter());

  std::optional<LogWriterGuard> guard;
  std::optional<fs::path> file_folder;
  if (data_dir) {
    const fs::path logs = *data_dir / "logs";
    if (platform::make_local_file_system()->create_dirs(logs)) {
      // A file that cannot be opened leaves logging on standard output (start-up goes on).
      const auto today = logs / DailyUtcFileSink::file_name_for(std::chrono::system_clock::now());
      // This probe open shows that today's file is writable before the file sink is committed. It
      // is closed at once, and the writer reopens the file itself.
      if (std::FILE* probe = open_log_file(today)) {
        std::fclose(probe);
        auto file = std::make_shared<DailyUtcFileSink>(logs);
        file->start();
        sinks.push_back(file);
        guard = LogWriterGuard{file};
        file_folder = logs;
      }
    }
  }
  set_signal_log_folder(file_folder);
  g_file_in_use = guard.has_value();

  auto logger = std::make_shared<spdlog::logger>("sorv_lib", sinks.begin(), sinks.end());
  logger->set_level(filter_level());
  // Each warning or worse calls every sink's flush, which for the file sink waits up to drain's
  // default limit.
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(logger);
  return guard;
}

bool log_file_in_use() {
  return g_file_in_use;
}

void init_console_logging() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) sink->set_color_mode(spdlog::color_mode::never);
  sink->set_formatter(line_formatter());
  auto logger = std::make_shared<spdlog::logger>("sorv_lib", sink);
  logger->set_level(filter_level());
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(logger);
  // Clears the folder so the signal path writes nothing while logging goes to standard error.
  set_signal_log_folder(std::nullopt);
  g_file_in_use = false;
}

void log_error_from_signal_handler(const char* message) {
  if (g_signal_log_folder[0] == 0) return;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Pure arithmetic on the calendar: no locale, no time zone, no allocation.
  const auto day = std::chrono::sys_days{std::chrono::days{now.tv_sec / 86400}};
  const std::chrono::year_month_day ymd{day};
  const long long second_of_day = now.tv_sec % 86400;
  const long long year = static_cast<int>(ymd.year());
  const long long month = static_cast<unsigned>(ymd.month());
  const long long dom = static_cast<unsigned>(ymd.day());

  FixedText<4200> path;
  path.add(g_signal_log_folder).add("/sorv.log.");
  path.add_number(year, 4).add("-").add_number(month, 2).add("-").add_number(dom, 2);

  // The file output's own pattern: "%Y-%m-%dT%H:%M:%S.%fZ %5l %n: %v".
  FixedText<1024> line;
  line.add_number(year, 4).add("-").add_number(month, 2).add("-").add_number(dom, 2).add("T");
  line.add_number(second_of_day / 3600, 2).add(":").add_number(second_of_day / 60 % 60, 2);
  line.add(":").add_number(second_of_day % 60, 2).add(".");
  // Nanoseconds divided by 1000 give the six microsecond digits that %f prints.
  line.add_number(now.tv_nsec / 1000, 6).add("Z error sorv_lib: ").add(message);
  line.add("\n");

  // Opens the file by path on each call instead of using the writer thread's stream, whose state
  // may be mid-write during a crash.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A short or failed write just loses this line; nothing here can report it.
  ssize_t ignored = ::write(fd, line.c_str(), line.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace sorv_lib
