// The formatting lab: sends a raw transcript with the user's style, intent and formatting
// settings to the backend's formatting step and hands its answer to the page. Owner accounts
// only see it; the core does not check that. A coroutine on the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/cloud.h"
#include "ground/error.h"
#include "settings/settings.h"

namespace sorv_lib::cloud {

struct FormatLabResult {
  std::string text;
  std::optional<std::string> guard;
  std::string prompt_version;
  std::uint64_t cleanup_ms = 0;
  bool operator==(const FormatLabResult&) const = default;
};

// The request body from the arguments and the settings, keys in wire order.
nlohmann::ordered_json format_request_body(const Settings& settings, const std::string& text,
                                           const std::string& fmt_mode, bool chat_casual);
std::expected<FormatLabResult, std::string> parse_format_result(std::string_view body);
nlohmann::ordered_json to_json(const FormatLabResult& result);

asio::awaitable<Result<FormatLabResult>> format_text(std::shared_ptr<Cloud> cloud, std::string text,
                                                     std::string fmt_mode, bool chat_casual);

}  // namespace sorv_lib::cloud
