// The date arguments of the MCP tools: an RFC 3339 instant, or a calendar date read in the
// computer's local time zone as the start or the end of that day.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mcp/jsonrpc.h"

namespace sorv_lib::mcp {

// Unix seconds, or -32602 "{name} must be a date like 2026-08-01 or an RFC3339 timestamp; got
// \"{trimmed text}\"".
RpcResult<int64_t> parse_date_arg(std::string_view text, std::string_view name, bool end_of_day);

// The parts below are exposed for tests.
// A complete RFC 3339 date-time with offset; the fraction is dropped, second 60 counts as 59.
std::optional<int64_t> parse_rfc3339(std::string_view text);
// The instant of a local wall-clock time; the earlier one when it occurs twice, and the first
// instant after the gap when a daylight-saving change skips it (so a day whose midnight is
// skipped starts when its clock does). None only when the zone cannot be read.
std::optional<int64_t> local_to_unix(int year, int month, int day, int hour, int minute,
                                     int second);

}  // namespace sorv_lib::mcp
