#include "store/stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace sorv_lib {

namespace {

using namespace std::chrono;

constexpr int64_t kWeekSeconds = 604800;
constexpr int64_t kMonthSeconds = 2592000;
constexpr int64_t kMaxStreakDays = 365;

// The account's words, rows and speech time in one pass over its index entries.
constexpr const char* kAllTimeSql =
    "SELECT COALESCE(SUM(word_count), 0), COUNT(*), "
    "COALESCE(SUM(COALESCE(NULLIF(speech_ms, 0), duration_ms)), 0) FROM transcriptions WHERE "
    "user_key = ?1";
constexpr const char* kWordsSinceSql =
    "SELECT COALESCE(SUM(word_count), 0) FROM transcriptions WHERE timestamp >= ?1 AND user_key "
    "= ?2";
constexpr const char* kWpmInputsSql =
    "SELECT COALESCE(SUM(word_count), 0), COALESCE(SUM(COALESCE(NULLIF(speech_ms, 0), "
    "duration_ms)), 0) FROM transcriptions WHERE timestamp >= ?1 AND user_key = ?2 \n"
    "               AND COALESCE(NULLIF(speech_ms, 0), duration_ms) > 1000";
// Whether the account has a row on each local day, newest first: first anywhere after today
// (k = -1), then today (k = 0), yesterday (k = 1) and so on back to 365 days ago. ?2 holds the
// days' bounds as a JSON array, newest first: no end (the largest integer), the end of today,
// then the start of today, of yesterday and so on. A result row costs one seek in the account's
// index and is made only when the caller steps to it (the recursive table is read as a queue,
// in the order its rows are made), so the walk goes as far back as the streak and no further.
constexpr const char* kDaysWithRowsSql =
    "WITH RECURSIVE day(k) AS (SELECT -1 UNION ALL SELECT k + 1 FROM day WHERE k < 365) "
    "SELECT EXISTS(SELECT 1 FROM transcriptions WHERE user_key = ?1 AND timestamp >= "
    "json_extract(?2, '$[' || (k + 2) || ']') AND timestamp < json_extract(?2, '$[' || (k + 1) "
    "|| ']')) FROM day";
// The memo's check that no row moved out of a window.
constexpr const char* kAnyRowBetweenSql =
    "SELECT EXISTS(SELECT 1 FROM transcriptions WHERE user_key = ?1 AND timestamp >= ?2 AND "
    "timestamp < ?3)";

int64_t unix_seconds(platform::WallTime t) {
  return floor<seconds>(t.time_since_epoch()).count();
}

template <typename... Args>
Result<int64_t> single_value(db::Connection& conn, const char* sql, const Args&... args) {
  auto st = conn.cached(sql);
  if (!st) return fail(st.error());
  return st->bind_all(args...).single_int64();
}

}  // namespace

int64_t round_to_int64(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

nlohmann::ordered_json to_json(const HistoryStats& s) {
  return nlohmann::ordered_json{{"total_words", s.total_words},     {"today_words", s.today_words},
                                {"week_words", s.week_words},       {"month_words", s.month_words},
                                {"total_count", s.total_count},     {"streak_days", s.streak_days},
                                {"minutes_saved", s.minutes_saved}, {"avg_wpm", s.avg_wpm}};
}

Result<WpmInputs> wpm_inputs_since(db::Connection& conn, int64_t start, std::string_view key) {
  auto st = conn.cached(kWpmInputsSql);
  if (!st) return fail(st.error());
  auto row = st->bind_all(start, key).step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::db("Query returned no rows"));
  db::RowReader r(*st);
  WpmInputs in{r.int64(0), r.int64(1)};
  if (r.error()) return fail(*r.error());
  return in;
}

Result<int64_t> count_streak_days(db::Connection& conn, const platform::Clock& clock,
                                  platform::WallTime day_start, std::string_view key) {
  // The local days' bounds from the clock, whose calendar also gives "today": days of 23 and
  // 25 hours and midnights that are skipped or repeated come out as the clock has them. A local
  // day lasts at most 25 hours, so 30 hours on lies in the next day.
  std::string bounds = fmt::format("[{},{},{}", std::numeric_limits<int64_t>::max(),
                                   unix_seconds(clock.local_day_start(day_start + hours(30))),
                                   unix_seconds(day_start));
  platform::WallTime start = day_start;
  for (int64_t k = 1; k <= kMaxStreakDays; ++k) {
    start = clock.local_day_start(start - seconds(1));
    fmt::format_to(std::back_inserter(bounds), ",{}", unix_seconds(start));
  }
  bounds += ']';

  auto st = conn.cached(kDaysWithRowsSql);
  if (!st) return fail(st.error());
  st->bind_all(key, bounds);
  auto next_day_has_rows = [&]() -> Result<bool> {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(AppError::db("Query returned no rows"));
    auto has = st->int64(0);
    if (!has) return fail(has.error());
    return *has != 0;
  };

  auto later = next_day_has_rows();
  if (!later) return fail(later.error());
  if (*later) return 0;  // a row after today
  auto today = next_day_has_rows();
  if (!today) return fail(today.error());
  if (!*today) {  // nothing yet today: the streak may still end yesterday
    auto yesterday = next_day_has_rows();
    if (!yesterday) return fail(yesterday.error());
    if (!*yesterday) return 0;
  }
  int64_t streak = 1;
  while (streak < kMaxStreakDays) {
    auto has = next_day_has_rows();
    if (!has) return fail(has.error());
    if (!*has) break;
    ++streak;
  }
  return streak;
}

namespace {

struct AllTime {
  int64_t words = 0;
  int64_t count = 0;
  int64_t speech_ms = 0;
};

Result<AllTime> all_time(db::Connection& conn, std::string_view key) {
  auto st = conn.cached(kAllTimeSql);
  if (!st) return fail(st.error());
  auto row = st->bind_all(key).step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::db("Query returned no rows"));
  db::RowReader r(*st);
  AllTime all{r.int64(0), r.int64(1), r.int64(2)};
  if (r.error()) return fail(*r.error());
  return all;
}

Result<HistoryStats> read_totals(db::Connection& conn, const platform::Clock& clock,
                                 std::string_view key, int64_t now, platform::WallTime day_start) {
  HistoryStats s;
  auto all = all_time(conn, key);
  if (!all) return fail(all.error());
  s.total_words = all->words;
  s.total_count = all->count;

  const int64_t starts[] = {unix_seconds(day_start), now - kWeekSeconds, now - kMonthSeconds};
  int64_t* targets[] = {&s.today_words, &s.week_words, &s.month_words};
  for (int i = 0; i < 3; ++i) {
    auto words = single_value(conn, kWordsSinceSql, starts[i], key);
    if (!words) return fail(words.error());
    *targets[i] = *words;
  }

  auto wpm = wpm_inputs_since(conn, now - kMonthSeconds, key);
  if (!wpm) return fail(wpm.error());
  if (wpm->speech_ms > 0) {
    s.avg_wpm = round_to_int64(static_cast<double>(wpm->words) * 60000.0 /
                               static_cast<double>(wpm->speech_ms));
  }
  s.minutes_saved =
      round_to_int64(std::max(0.0, static_cast<double>(s.total_words) / 40.0 -
                                       static_cast<double>(all->speech_ms) / 60000.0));

  auto streak = count_streak_days(conn, clock, day_start, key);
  if (!streak) return fail(streak.error());
  s.streak_days = *streak;
  return s;
}

// The memo's totals when a fresh read would give exactly them; none otherwise.
Result<std::optional<HistoryStats>> remembered(db::Connection& conn, const TotalsMemo& seen,
                                               const TotalsMemo& memo) {
  if (!memo.held || memo.key != seen.key || memo.own_changes != seen.own_changes ||
      memo.data_version != seen.data_version || memo.day_start != seen.day_start ||
      memo.utc_offset != seen.utc_offset) {
    return std::optional<HistoryStats>{};
  }
  // The week and month windows start at now minus their length: a row whose timestamp lies
  // between the two starts is in one read and not in the other.
  const int64_t earlier = std::min(memo.now, seen.now);
  const int64_t later = std::max(memo.now, seen.now);
  if (earlier != later) {
    for (int64_t length : {kWeekSeconds, kMonthSeconds}) {
      auto moved =
          single_value(conn, kAnyRowBetweenSql, seen.key, earlier - length, later - length);
      if (!moved) return fail(moved.error());
      if (*moved) return std::optional<HistoryStats>{};
    }
  }
  return std::optional<HistoryStats>{memo.stats};
}

}  // namespace

Result<HistoryStats> history_totals(HistoryStore& store) {
  auto key = store.read_user_key();
  if (!key) return HistoryStats{};
  const platform::Clock& clock = store.clock();

  return store.with_connection_and_totals(
      [&](db::Connection& conn, TotalsMemo& memo) -> Result<HistoryStats> {
        const platform::WallTime now_instant = clock.now_wall();
        const platform::WallTime day_start = clock.local_day_start(now_instant);
        TotalsMemo seen;
        seen.key = *key;
        seen.now = unix_seconds(now_instant);
        seen.day_start = unix_seconds(day_start);
        seen.utc_offset = clock.utc_offset_at(now_instant);
        // Taken before the read: a commit by another connection during it changes the
        // version, and the next call reads again.
        seen.own_changes = conn.total_changes();
        auto version = single_value(conn, "PRAGMA data_version");
        if (!version) return fail(version.error());
        seen.data_version = *version;

        auto kept = remembered(conn, seen, memo);
        if (!kept) return fail(kept.error());
        if (*kept) return **kept;

        memo.held = false;
        auto s = read_totals(conn, clock, *key, seen.now, day_start);
        if (!s) return fail(s.error());
        seen.held = true;
        seen.stats = *s;
        memo = std::move(seen);
        return s;
      });
}

}  // namespace sorv_lib
