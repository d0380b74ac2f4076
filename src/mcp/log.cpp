/*
 * Builds the MCP mode's standard-error logger and hands it out: install_mcp_logging makes it the
 * process default, and log() returns it by name, else whatever default logger exists.
 */
#include "mcp/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "logs/logging.h"

namespace sorv_lib::mcp {

namespace {

constexpr const char* kLoggerName = "sorv_lib::mcp";

}  // namespace

void install_mcp_logging(const char* filter) {
  auto level = spdlog::level::info;
  if (filter) {
    if (auto parsed = parse_log_filter(filter)) level = *parsed;
  }
  auto logger = std::make_shared<spdlog::logger>(kLoggerName,
                                                 std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc);
  logger->set_level(level);
  // Trace is the lowest level, so every logged message is flushed at once.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

std::shared_ptr<spdlog::logger> log() {
  if (auto named = spdlog::get(kLoggerName)) return named;
  return spdlog::default_logger();
}

}  // namespace sorv_lib::mcp
