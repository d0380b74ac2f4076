// The account's dictation totals for the home page, the take pipeline and the MCP
// statistics tool, all taken from one state of the history table. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ground/error.h"
#include "platform/clock.h"
#include "store/db.h"
#include "store/history_store.h"

namespace sorv_lib {

// Every figure counts all of the account's rows, soft-deleted ones included.
struct HistoryStats {
  int64_t total_words = 0;
  int64_t today_words = 0;  // since the start of the current local day
  int64_t week_words = 0;   // over the last 7 x 24 hours
  int64_t month_words = 0;  // over the last 30 x 24 hours
  int64_t total_count = 0;
  int64_t streak_days = 0;  // consecutive local days with rows, ending today or yesterday
  int64_t minutes_saved = 0;
  int64_t avg_wpm = 0;  // over the last 30 days
  bool operator==(const HistoryStats&) const = default;
};

// The record with its fields by name, in field order.
nlohmann::ordered_json to_json(const HistoryStats& stats);

// The last totals history_totals read, and what they were read over: the key, the history's
// change counters (this connection's writes and other connections' commits), the instant and
// the local day.
struct TotalsMemo {
  bool held = false;
  std::string key;
  int64_t own_changes = 0;
  int64_t data_version = 0;
  int64_t now = 0;        // Unix seconds
  int64_t day_start = 0;  // Unix seconds
  std::chrono::seconds utc_offset{0};
  HistoryStats stats;
};

// All zero without an active key. Holds the connection across every statement. A call that
// finds the history exactly as the last one left it (no write through this connection, no
// commit by another, the same key, local day and offset, and no row of the account that moved
// out of the 7- or 30-day windows since) answers the last totals without reading them again.
// Start-up calls it once ahead of the pages, so their first ask finds it done or waits for it.
Result<HistoryStats> history_totals(HistoryStore& store);

// Words and speech time of the rows since `start` (Unix seconds) that hold more than one
// second of speech. A row's speech time is speech_ms, or duration_ms where that is 0.
struct WpmInputs {
  int64_t words = 0;
  int64_t speech_ms = 0;
};
Result<WpmInputs> wpm_inputs_since(db::Connection& conn, int64_t start, std::string_view key);
// Consecutive local calendar days with at least one row, ending on the day that starts at
// `day_start` or the day before; at most 365. Rows after the end of that day give 0.
Result<int64_t> count_streak_days(db::Connection& conn, const platform::Clock& clock,
                                  platform::WallTime day_start, std::string_view key);

// Rounds halves away from zero and saturates at the int64 range; NaN gives 0.
int64_t round_to_int64(double value);

}  // namespace sorv_lib
