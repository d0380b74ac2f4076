/*
 * Implements the get_dictation_stats tool. It takes a time window from the optional from_date and
 * to_date arguments, defaulting to the last thirty days up to now. It queries per-language and
 * per-day aggregates for the store's current user key in that window, adds lifetime totals from
 * history_totals, and returns pretty-printed JSON text. Both query helpers give an empty list when
 * there is no user key. Otherwise they step a prepared statement until it is done, and a failed
 * step or row read fails the whole result.
 */
#include <fmt/format.h>

#include "mcp/dates.h"
#include "mcp/framing.h"
#include "mcp/tool_bodies.h"
#include "store/history_store.h"
#include "store/stats.h"

namespace sorv_lib::mcp {

namespace {

struct LanguageRow {
  std::string language;
  int64_t dictations = 0;
  int64_t words = 0;
  int64_t speech_ms = 0;
};

struct DayRow {
  std::string date;
  int64_t dictations = 0;
  int64_t words = 0;
};

// 30 days × 86400 seconds.
constexpr int64_t kThirtyDays = 2592000;

Result<std::vector<LanguageRow>> language_rows(HistoryStore& store, int64_t from, int64_t to) {
  auto key = store.read_user_key();
  // With no user key the answer is an empty list, not an error.
  if (!key) return std::vector<LanguageRow>{};
  return store.with_connection([&](db::Connection& conn) -> Result<std::vector<LanguageRow>> {
    auto stmt = conn.prepare(
        "SELECT LOWER(language), COUNT(*), COALESCE(SUM(word_count), 0), "
        "COALESCE(SUM(COALESCE(NULLIF(speech_ms, 0), duration_ms)), 0) FROM transcriptions WHERE "
        "user_key = ?1 AND timestamp >= ?2 AND timestamp <= ?3 GROUP BY LOWER(language) ORDER BY "
        "3 DESC");
    if (!stmt) return fail(stmt.error());
    // Both window bounds are inclusive.
    stmt->bind(1, *key).bind(2, from).bind(3, to);
    std::vector<LanguageRow> rows;
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) return rows;
      db::RowReader r(*stmt);
      LanguageRow row{r.text(0), r.int64(1), r.int64(2), r.int64(3)};
      if (r.error()) return fail(*r.error());
      rows.push_back(std::move(row));
    }
  });
}

Result<std::vector<DayRow>> day_rows(HistoryStore& store, int64_t from, int64_t to) {
  auto key = store.read_user_key();
  if (!key) return std::vector<DayRow>{};
  return store.with_connection([&](db::Connection& conn) -> Result<std::vector<DayRow>> {
    auto stmt = conn.prepare(
        "SELECT DATE(timestamp, 'unixepoch', 'localtime') AS d, COUNT(*), "
        "COALESCE(SUM(word_count), 0) FROM transcriptions WHERE user_key = ?1 AND timestamp >= ?2 "
        "AND timestamp <= ?3 GROUP BY d ORDER BY d ASC");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, *key).bind(2, from).bind(3, to);
    std::vector<DayRow> rows;
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) return rows;
      db::RowReader r(*stmt);
      DayRow row{r.text(0), r.int64(1), r.int64(2)};
      if (r.error()) return fail(*r.error());
      rows.push_back(std::move(row));
    }
  });
}

}  // namespace

RpcResult<std::string> get_dictation_stats(McpHandler& h, const ojson& args) {
  HistoryStore& store = *h.store;
  const int64_t now = store.now_unix_seconds();
  int64_t from = now - kThirtyDays;
  int64_t to = now;
  if (auto text = opt_text(args, "from_date")) {
    auto t = parse_date_arg(*text, "from_date", false, store.clock());
    if (!t) return std::unexpected(t.error());
    from = *t;
  }
  if (auto text = opt_text(args, "to_date")) {
    auto t = parse_date_arg(*text, "to_date", true, store.clock());
    if (!t) return std::unexpected(t.error());
    to = *t;
  }
  // Checked after both dates are parsed, so a to_date alone that falls before the default start is
  // refused here too.
  if (from > to) {
    return rpc_fail(kInvalidParams, "from_date is after to_date — swap them or omit one.");
  }
  auto totals = history_totals(store);
  if (!totals) return std::unexpected(store_error(fmt_app_error(totals.error())));
  auto languages = language_rows(store, from, to);
  if (!languages) return std::unexpected(store_error(fmt_app_error(languages.error())));
  auto days = day_rows(store, from, to);
  if (!days) return std::unexpected(store_error(fmt_app_error(days.error())));

  // The window's totals are summed from the language rows, so they cover exactly the same
  // dictations as by_language.
  int64_t dictations = 0, words = 0;
  for (const auto& row : *languages) {
    dictations += row.dictations;
    words += row.words;
  }
  ojson by_language = ojson::array();
  for (const auto& row : *languages) {
    ojson item = ojson::object();
    item["language"] = row.language;
    item["dictations"] = row.dictations;
    item["words"] = row.words;
    // Integer division truncates, so 1999 ms gives 1 second.
    item["speaking_seconds"] = row.speech_ms / 1000;
    // Rounded, so three languages of 1 word each show 33 apiece and the shares may not add up to
    // 100. The words < 1 case avoids dividing by zero.
    item["share_of_words_pct"] =
        words < 1
            ? 0
            : round_to_int64(static_cast<double>(row.words) * 100.0 / static_cast<double>(words));
    by_language.push_back(std::move(item));
  }
  ojson by_day = ojson::array();
  for (const auto& row : *days) {
    ojson item = ojson::object();
    item["date"] = row.date;
    item["dictations"] = row.dictations;
    item["words"] = row.words;
    by_day.push_back(std::move(item));
  }
  ojson window = ojson::object();
  // Window bounds are given as UTC instants, while by_day dates use local time.
  window["from"] = format_utc_instant(from);
  window["to"] = format_utc_instant(to);
  window["dictations"] = dictations;
  window["words"] = words;
  window["by_language"] = std::move(by_language);
  window["by_day"] = std::move(by_day);

  // Lifetime figures come from history_totals and are not limited to the window.
  ojson lifetime = ojson::object();
  lifetime["dictations"] = totals->total_count;
  lifetime["words"] = totals->total_words;
  lifetime["words_today"] = totals->today_words;
  lifetime["words_last_7_days"] = totals->week_words;
  lifetime["words_last_30_days"] = totals->month_words;
  lifetime["avg_words_per_minute"] = totals->avg_wpm;
  lifetime["estimated_minutes_saved_vs_typing"] = totals->minutes_saved;
  lifetime["current_streak_days"] = totals->streak_days;

  ojson answer = ojson::object();
  answer["account"] = h.account;
  answer["window"] = std::move(window);
  answer["lifetime"] = std::move(lifetime);
  return answer.dump(2, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace sorv_lib::mcp
