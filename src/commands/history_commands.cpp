// The history commands: a page of the account's dictations, clearing them, the text export,
// the statistics, the totals before a cutoff and the user's correction of a take.
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "commands/bodies.h"
#include "ground/text.h"
#include "store/queries.h"
#include "store/stats.h"

namespace sorv_lib::commands {

namespace {

// The export reads a single page of this many rows from offset 0, so rows past the first 1000 in
// the store's page order are not exported in any format.
constexpr std::int64_t kExportRows = 1000;

// Keeps the rows' order and encodes each with its own `to_json`; an empty vector gives `[]`, not
// null.
nlohmann::ordered_json rows_to_json(const std::vector<Transcription>& rows) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& row : rows) array.push_back(to_json(row));
  return array;
}

// "2025-01-15T14:03:22+00:00"; empty when the instant has no four-digit year.
std::string rfc3339_utc(std::int64_t unix_seconds) {
  // These bounds keep `year_month_day` within years 0000 to 9999, so `{:04}` always prints exactly
  // four digits; anything outside them gets the empty string instead.
  constexpr std::int64_t kFirst = -62'167'219'200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253'402'300'799;   // 9999-12-31T23:59:59Z
  if (unix_seconds < kFirst || unix_seconds > kLast) return "";
  using namespace std::chrono;
  sys_seconds instant{seconds(unix_seconds)};
  // `floor`, not truncation, so an instant before 1970 falls on the previous day with a
  // non-negative time of day: -1 gives "1969-12-31T23:59:59+00:00", and 0 gives
  // "1970-01-01T00:00:00+00:00".
  auto day = floor<days>(instant);
  year_month_day date{day};
  hh_mm_ss time{instant - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// "md" gives a heading with the UTC time and then the polished text for each row, and "json" gives
// the serialized entries indented by 2. Any other string, unknown ones included, gives plain text
// with one row per line. A failed read fails the export with the store's error.
Result<std::string> export_history(HistoryStore& store, const std::string& format) {
  auto rows = recent_history_page(store, kExportRows, 0);
  if (!rows) return fail(rows.error());
  std::string text;
  if (format == "md") {
    for (const auto& row : *rows) {
      // A timestamp outside the four-digit years leaves a bare "### " heading rather than dropping
      // the row.
      text += fmt::format("### {}\n{}\n", rfc3339_utc(row.timestamp), row.polished_text);
    }
  } else if (format == "json") {
    // A JSON exception during serialization becomes an error answer prefixed "json: " instead of
    // escaping the command glue.
    try {
      text = serialize_history_entries(*rows, 2);
    } catch (const nlohmann::json::exception& e) {
      return fail(AppError::other(fmt::format("json: {}", e.what())));
    }
  } else {
    for (const auto& row : *rows) text += row.polished_text + "\n";
  }
  return text;
}

// With no stored user key there is no account to clear, so this succeeds without touching the
// table.
Result<void> clear_history(HistoryStore& store) {
  auto key = store.read_user_key();
  if (!key) return {};
  return store.with_connection([&](db::Connection& conn) -> Result<void> {
    // Only the current account's rows are deleted; rows under other user keys stay.
    auto st = conn.cached("DELETE FROM transcriptions WHERE user_key = ?1");
    if (!st) return fail(st.error());
    return st->bind_all(*key).run();
  });
}

// The totals of one account before a cutoff: summed word counts, summed speech time in
// milliseconds, and the local calendar days that had dictations.
struct PreServerTotals {
  std::int64_t words = 0;
  std::int64_t speech_ms = 0;
  std::vector<std::string> dates;
};

// Soft-deleted rows count too: they were dictated before the cutoff all the same.
Result<PreServerTotals> pre_server_totals(HistoryStore& store, std::int64_t cutoff) {
  // No account gives zero words, zero milliseconds and no dates, not an error.
  auto key = store.read_user_key();
  if (!key) return PreServerTotals{};
  return store.with_connection([&](db::Connection& conn) -> Result<PreServerTotals> {
    PreServerTotals totals;
    // `NULLIF` makes a zero `speech_ms` fall back to `duration_ms`: a row with speech 0 and
    // duration 4200 adds 4200. The outer `COALESCE` turns the NULL sum of no matching rows into 0.
    auto sums = conn.cached(
        "SELECT COALESCE(SUM(word_count), 0), "
        "COALESCE(SUM(COALESCE(NULLIF(speech_ms, 0), duration_ms)), 0) "
        "FROM transcriptions WHERE user_key = ?1 AND timestamp < ?2");
    if (!sums) return fail(sums.error());
    sums->bind_all(*key, cutoff);
    auto row = sums->step();
    if (!row) return fail(row.error());
    // An aggregate query yields one row even when nothing matches; without a row the totals stay
    // at zero.
    if (*row) {
      db::RowReader r(*sums);
      totals.words = r.int64(0);
      totals.speech_ms = r.int64(1);
      // The reader's error is checked once after both reads; a bad column fails the whole result.
      if (r.error()) return fail(*r.error());
    }
    // The days are computed in the device's local time zone, so one UTC instant can count under
    // different dates on different machines. There is no ORDER BY, so the order of the days is not
    // fixed.
    auto dates = conn.cached(
        "SELECT DISTINCT date(timestamp, 'unixepoch', 'localtime') FROM transcriptions "
        "WHERE user_key = ?1 AND timestamp < ?2");
    if (!dates) return fail(dates.error());
    dates->bind_all(*key, cutoff);
    // A failed step aborts the totals; a step with no row ends the loop.
    while (true) {
      auto next = dates->step();
      if (!next) return fail(next.error());
      if (!*next) break;
      auto date = dates->text(0);
      if (!date) return fail(date.error());
      totals.dates.push_back(std::move(*date));
    }
    return totals;
  });
}

// These keys stay in snake_case, unlike the camelCase argument names the commands read.
nlohmann::ordered_json to_json(const PreServerTotals& totals) {
  nlohmann::ordered_json value;
  value["words"] = totals.words;
  value["speech_ms"] = totals.speech_ms;
  value["dates"] = totals.dates;
  return value;
}

Result<std::string> save_edited_result(const CommandContext& state, HistoryStore& store,
                                       std::int64_t id, const std::string& edited_text,
                                       const std::string& polished_text) {
  // The trimmed edit is what gets stored. Both sides are trimmed before the comparison, so
  // whitespace-only changes count as "unchanged".
  std::string edited = trim_unicode(edited_text);
  std::string status = edited == trim_unicode(polished_text) ? "unchanged" : "edited";
  // A failed save returns before any telemetry, so no event is sent for an edit that was not kept.
  if (auto saved = set_edited_text(store, id, edited, status); !saved) {
    return fail(saved.error());
  }
  nlohmann::ordered_json properties;
  properties["status"] = status;
  // Only word counts and the status are sent, never the texts. The polished count uses the
  // untrimmed text.
  properties["polished_words"] = static_cast<std::uint64_t>(count_words(polished_text));
  properties["edited_words"] = static_cast<std::uint64_t>(count_words(edited));
  send_telemetry(state, "dictation.edit_capture", std::move(properties));
  return status;
}

}  // namespace

CommandAnswer command_list_history(const CommandCall& call) {
  auto args = call.args();
  auto limit = args.required<std::int64_t>("limit");
  if (!limit) return answer_error(limit.error());
  auto offset = args.required<std::int64_t>("offset");
  if (!offset) return answer_error(offset.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  // The limit is clamped to 1..500 and a negative offset becomes 0: a limit of 0 reads 1 row and a
  // limit of 9000 reads 500.
  std::int64_t page = std::clamp<std::int64_t>(*limit, 1, 500);
  auto rows = recent_history_page(**store, page, std::max<std::int64_t>(*offset, 0));
  // The pages show the failure without its cause; the log keeps it (a damaged database file).
  if (!rows) spdlog::warn("history could not be read: {}", rows.error().text());
  // A read failure is still answered as an error; the warning above only adds the cause to the
  // log.
  return answer_result(rows, rows_to_json);
}

CommandAnswer command_clear_history(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_void(clear_history(**store));
}

CommandAnswer command_export_history(const CommandCall& call) {
  auto format = call.args().required<std::string>("format");
  if (!format) return answer_error(format.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  // The exported text is answered as a single JSON string, whatever the format.
  return answer_result(export_history(**store, *format),
                       [](const std::string& text) { return nlohmann::ordered_json(text); });
}

CommandAnswer command_get_stats(const CommandCall& call) {
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(history_totals(**store),
                       [](const HistoryStats& stats) { return to_json(stats); });
}

// The cutoff is compared with the rows' stored `timestamp` values as given, with no unit
// conversion here.
CommandAnswer command_pre_server_totals(const CommandCall& call) {
  auto cutoff = call.args().required<std::int64_t>("cutoff");
  if (!cutoff) return answer_error(cutoff.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  return answer_result(pre_server_totals(**store, *cutoff),
                       [](const PreServerTotals& totals) { return to_json(totals); });
}

CommandAnswer command_save_edited_result(const CommandCall& call) {
  auto args = call.args();
  auto id = args.required<std::int64_t>("id");
  if (!id) return answer_error(id.error());
  auto edited = args.required<std::string>("editedText");
  if (!edited) return answer_error(edited.error());
  auto polished = args.required<std::string>("polishedText");
  if (!polished) return answer_error(polished.error());
  auto store = history_store(call);
  if (!store) return answer_error(store.error());
  // Answers the status string, "unchanged" or "edited".
  return answer_result(save_edited_result(*call.state, **store, *id, *edited, *polished),
                       [](const std::string& status) { return nlohmann::ordered_json(status); });
}

}  // namespace sorv_lib::commands
