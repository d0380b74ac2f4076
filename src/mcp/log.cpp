#include "mcp/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace sorv_lib::mcp {

namespace {

constexpr const char* kLoggerName = "sorv_lib::mcp";

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (const auto& [name, level] : kLevels) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A target matches itself and its sub-modules ("a::b" covers "a::b::c").
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size()).starts_with("::");
}

}  // namespace

std::optional<spdlog::level::level_enum> filter_level(std::string_view filter,
                                                      std::string_view target) {
  std::optional<spdlog::level::level_enum> bare;
  std::optional<spdlog::level::level_enum> best;
  size_t best_len = 0;
  bool any = false;
  while (!filter.empty()) {
    const size_t comma = filter.find(',');
    std::string_view part = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
    if (part.empty()) continue;
    any = true;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::nullopt;
      bare = level;
      continue;
    }
    std::string_view name = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (name.empty() || !level) return std::nullopt;
    if (covers(name, target) && (!best || name.size() >= best_len)) {
      best = level;
      best_len = name.size();
    }
  }
  if (!any) return std::nullopt;
  if (best) return best;
  if (bare) return bare;
  return spdlog::level::off;
}

void install_mcp_logging(const char* filter) {
  auto level = spdlog::level::info;
  if (filter) {
    if (auto parsed = filter_level(filter, kLoggerName)) level = *parsed;
  }
  auto logger = std::make_shared<spdlog::logger>(kLoggerName,
                                                 std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc);
  logger->set_level(level);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

std::shared_ptr<spdlog::logger> log() {
  if (auto named = spdlog::get(kLoggerName)) return named;
  return spdlog::default_logger();
}

}  // namespace sorv_lib::mcp
