#include "logs/logging.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/file_system.h"

namespace sorv_lib {

namespace fs = std::filesystem;

namespace {
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";
constexpr const char* kDefaultFilter = "sorv_lib=info,warn";

// Opens a log file for appending; a new file is private to the user (0600).
std::FILE* open_log_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) ::close(fd);
  return file;
}
}  // namespace

DailyUtcFileSink::DailyUtcFileSink(fs::path folder, std::size_t capacity)
    : folder_(std::move(folder)), capacity_(capacity) {
  set_formatter_(std::make_unique<spdlog::pattern_formatter>(
      kPattern, spdlog::pattern_time_type::utc, std::string("\n")));
}

DailyUtcFileSink::~DailyUtcFileSink() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void DailyUtcFileSink::start() {
  if (writer_.joinable()) return;
  writer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sorv-log");
    write_loop();
  });
}

std::string DailyUtcFileSink::file_name_for(std::chrono::system_clock::time_point when) {
  auto day = std::chrono::floor<std::chrono::days>(when);
  std::chrono::year_month_day ymd{day};
  return fmt::format("sorv.log.{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

void DailyUtcFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  Line line{file_name_for(msg.time), fmt::to_string(formatted)};
  {
    std::lock_guard lock(queue_mutex_);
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
    std::vector<Line> batch(std::make_move_iterator(queue_.begin()),
                            std::make_move_iterator(queue_.end()));
    queue_.clear();
    writing_ = true;
    lock.unlock();
    for (const auto& line : batch) {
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

void DailyUtcFileSink::drain() {
  std::unique_lock lock(queue_mutex_);
  if (!writer_.joinable()) return;
  idle_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

uint64_t DailyUtcFileSink::dropped() const {
  std::lock_guard lock(queue_mutex_);
  return dropped_;
}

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
  const char* env_filter = std::getenv("SORV_LOG");
  auto level = env_filter ? parse_log_filter(env_filter) : std::nullopt;
  if (!level) level = parse_log_filter(kDefaultFilter);

  std::vector<spdlog::sink_ptr> sinks;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) {
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  } else {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_color_mode(spdlog::color_mode::always);
    sinks.push_back(console);
  }
  sinks.back()->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      kPattern, spdlog::pattern_time_type::utc, std::string("\n")));

  std::optional<LogWriterGuard> guard;
  if (data_dir) {
    const fs::path logs = *data_dir / "logs";
    if (platform::make_local_file_system()->create_dirs(logs)) {
      // A file that cannot be opened leaves logging on standard output (start-up goes on).
      const auto today = logs / DailyUtcFileSink::file_name_for(std::chrono::system_clock::now());
      if (std::FILE* probe = open_log_file(today)) {
        std::fclose(probe);
        auto file = std::make_shared<DailyUtcFileSink>(logs);
        file->start();
        sinks.push_back(file);
        guard = LogWriterGuard{file};
      }
    }
  }

  auto logger = std::make_shared<spdlog::logger>("sorv_lib", sinks.begin(), sinks.end());
  logger->set_level(*level);
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(logger);
  return guard;
}

}  // namespace sorv_lib
