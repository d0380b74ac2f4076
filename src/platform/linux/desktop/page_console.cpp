#include "platform/linux/desktop/page_console.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string>

namespace sorv_lib::platform {

namespace {

constexpr std::size_t kMaxText = 4000;

// WebKit's texts for a load the content-security policy refused ("Refused to load ... because
// it does not appear in the img-src directive of the Content Security Policy.", "Refused to
// execute a script because its hash ...") and for its complaints about the policy itself.
bool refused_by_policy(std::string_view text) {
  return text.starts_with("Refused to") ||
         text.find("Content Security Policy") != std::string_view::npos ||
         text.find("Content-Security-Policy") != std::string_view::npos;
}

// WebKit's texts for a request that failed on the network or was refused by the other side:
// "Fetch API cannot load URL due to access control checks.", "XMLHttpRequest cannot load ...",
// "Failed to load resource: ...", "Origin X is not allowed by Access-Control-Allow-Origin."
bool load_failure(std::string_view text) {
  return text.find(" cannot load ") != std::string_view::npos || text.starts_with("Cannot load ") ||
         text.starts_with("Failed to load resource") ||
         text.find("Access-Control-Allow-Origin") != std::string_view::npos;
}

}  // namespace

spdlog::level::level_enum console_log_level(const ConsoleMessage& message) {
  // What a page writes with console.* itself is its own diagnosis, whatever it says.
  if (message.source == ConsoleSource::ConsoleApi) return spdlog::level::debug;
  if (refused_by_policy(message.text)) return spdlog::level::warn;
  // Uncaught exceptions ("TypeError: ...", "Unhandled Promise Rejection: ...") come from the
  // script engine at error level, as do some failed loads.
  if (message.source == ConsoleSource::JavaScript && message.level == ConsoleLevel::Error &&
      !load_failure(message.text)) {
    return spdlog::level::warn;
  }
  return spdlog::level::debug;
}

void log_page_console(std::string_view label, const ConsoleMessage& message) {
  const auto level = console_log_level(message);
  if (!spdlog::default_logger_raw()->should_log(level)) return;
  std::string_view text = message.text;
  const bool cut = text.size() > kMaxText;
  if (cut) {
    std::size_t end = kMaxText;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;  // whole characters
    text = text.substr(0, end);
  }
  std::string where;
  if (!message.source_id.empty()) {
    where = message.line > 0 ? fmt::format(" ({}:{})", message.source_id, message.line)
                             : fmt::format(" ({})", message.source_id);
  }
  spdlog::log(level, "page {}: {}{}{}", label, text, cut ? "…" : "", where);
}

}  // namespace sorv_lib::platform
