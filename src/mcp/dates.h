// The date arguments of the MCP tools: an RFC 3339 instant, or a calendar date read in the
// clock's local time zone as the start or the end of that day.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mcp/jsonrpc.h"
#include "platform/clock.h"

namespace sorv_lib::mcp {

// Unix seconds, or -32602 "{name} must be a date like 2026-08-01 or an RFC3339 timestamp; got
// \"{trimmed text}\"". A calendar date starts at the first instant of that local day (where its
// midnight is skipped, when its clock starts) and ends one second before the next day's start.
RpcResult<int64_t> parse_date_arg(std::string_view text, std::string_view name, bool end_of_day,
                                  const platform::Clock& clock);

// The parts below are exposed for tests.
// A complete RFC 3339 date-time with offset; the fraction is dropped, second 60 counts as 59.
std::optional<int64_t> parse_rfc3339(std::string_view text);

}  // namespace sorv_lib::mcp
