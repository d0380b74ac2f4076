/*
 * Implements the MCP history tools over the store's current account: filtered search, recent list,
 * single fetch, corrections, and hiding or restoring a dictation. Each tool reads its arguments,
 * runs a statement inside the store's with_connection, collects rows with collect_transcriptions
 * and formats them with the framing functions. search_statement turns a HistoryFilter into SQL
 * with numbered placeholders plus parallel value vectors, which build_search_sql binds in the same
 * order. Listing tools fetch one row beyond the limit so the formatter can tell more exist. With
 * no account key, reads report nothing found and updates change nothing.
 */
#include <algorithm>

#include <fmt/format.h>

#include "ground/text.h"
#include "mcp/dates.h"
#include "mcp/framing.h"
#include "mcp/history_query.h"
#include "mcp/tool_bodies.h"

namespace sorv_lib::mcp {

namespace {

// Each code with its English name; normalize_language_filter adds both of a pair when the filter's
// part before "-" or "_" equals the code or the whole filter equals the name.
constexpr std::pair<std::string_view, std::string_view> kLanguagePairs[] = {
    {"en", "english"},    {"es", "spanish"}, {"fr", "french"},  {"de", "german"},
    {"pt", "portuguese"}, {"it", "italian"}, {"nl", "dutch"},   {"ja", "japanese"},
    {"ko", "korean"},     {"zh", "chinese"}, {"ru", "russian"}, {"ar", "arabic"},
    {"ro", "romanian"},   {"pl", "polish"},  {"hi", "hindi"},   {"tr", "turkish"}};

constexpr const char* kNoMatches = "No dictations match those filters.";

// 20 when absent, at least 1, at most 100.
int64_t limit_rule(std::optional<uint32_t> limit) {
  // So 0 becomes 1 and 500 becomes 100.
  if (!limit) return 20;
  return std::clamp<int64_t>(*limit, 1, 100);
}

bool blank(const std::optional<std::string>& text) {
  return !text || trim_unicode(*text).empty();
}

std::vector<LabelledLine> correction_lines(const Transcription& row) {
  return {{"sorvanel produced", row.polished_text},
          {"user corrected it to", row.edited_text.value_or("")}};
}

RpcError db_failure(const AppError& e) {
  return store_error(fmt_app_error(e));
}

}  // namespace

// Traced: "en-US" gives whole "en-us" and prefix "en", adding en and english, so the sorted result
// is en, en-us, english. "Spanish" has no separator, so its prefix is the whole text; that matches
// the name and adds es.
std::optional<std::vector<std::string>> normalize_language_filter(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string whole = unicode_lowercase(trim_unicode(*text));
  std::vector<std::string> out;
  // Present but blank text yields an empty list, which search_statement turns into no language
  // clause.
  if (whole.empty()) return out;
  const std::string prefix = whole.substr(0, whole.find_first_of("-_"));
  out.push_back(whole);
  for (const auto& [code, name] : kLanguagePairs) {
    if (prefix == code || whole == name) {
      out.emplace_back(code);
      out.emplace_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Escapes byte by byte: "50%_off" becomes "%50\%\_off%", so the client's % and _ match only
// themselves under ESCAPE '\'.
std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

SearchStatement search_statement(const std::string& user_key, const HistoryFilter& filter) {
  SearchStatement s;
  // Both helpers push to all three vectors, so entry i belongs to placeholder ?(i+1), and they
  // return that number for the SQL text.
  auto text = [&](std::string value) {
    s.texts.push_back(std::move(value));
    s.numbers.push_back(0);
    s.is_text.push_back(true);
    return s.is_text.size();
  };
  auto number = [&](int64_t value) {
    s.texts.emplace_back();
    s.numbers.push_back(value);
    s.is_text.push_back(false);
    return s.is_text.size();
  };
  s.sql = fmt::format("SELECT {} FROM transcriptions WHERE user_key = ?{} AND deleted_at IS NULL",
                      kHistoryColumns, text(user_key));
  if (!blank(filter.query)) {
    const std::string pattern = like_pattern(*filter.query);
    // a and b are taken in separate statements because function argument order is unspecified; the
    // same pattern is bound twice, as ?2 and ?3 after the account key's ?1.
    const size_t a = text(pattern);
    const size_t b = text(pattern);
    s.sql += fmt::format(
        " AND (polished_text LIKE ?{} ESCAPE '\\' OR raw_text LIKE ?{} ESCAPE '\\')", a, b);
  }
  if (filter.from) s.sql += fmt::format(" AND timestamp >= ?{}", number(*filter.from));
  if (filter.to) s.sql += fmt::format(" AND timestamp <= ?{}", number(*filter.to));
  std::vector<std::string> placeholders;
  // Each language is trimmed and lower-cased again and blanks are skipped; the column side is
  // lower-cased by LOWER in the SQL.
  for (const auto& language : filter.languages) {
    std::string value = unicode_lowercase(trim_unicode(language));
    if (value.empty()) continue;
    placeholders.push_back(fmt::format("?{}", text(std::move(value))));
  }
  if (!placeholders.empty()) {
    s.sql += fmt::format(" AND LOWER(language) IN ({})", fmt::join(placeholders, ", "));
  }
  if (!blank(filter.window_title)) {
    s.sql += fmt::format(" AND app_context LIKE ?{} ESCAPE '\\'",
                         text(like_pattern(*filter.window_title)));
  }
  // Limit and offset are numbered in separate statements so that limit comes first. Traced: a
  // filter with query and from gives ?1 key, ?2 and ?3 pattern, ?4 from, ?5 limit, ?6 offset.
  s.sql += fmt::format(" ORDER BY timestamp DESC LIMIT ?{}", number(filter.limit));
  s.sql += fmt::format(" OFFSET ?{}", number(filter.offset));
  return s;
}

Result<std::vector<Transcription>> collect_transcriptions(db::Statement& stmt) {
  std::vector<Transcription> rows;
  for (;;) {
    // step yields false at the end of the rows; on any failure the rows read so far are discarded
    // and the error is returned.
    auto more = stmt.step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    auto row = map_history_row(stmt);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
}

Result<std::vector<Transcription>> build_search_sql(HistoryStore& store,
                                                    const HistoryFilter& filter) {
  auto key = store.read_user_key();
  // No account key gives an empty result, not an error.
  if (!key) return std::vector<Transcription>{};
  const SearchStatement s = search_statement(*key, filter);
  return store.with_connection([&](db::Connection& conn) -> Result<std::vector<Transcription>> {
    auto stmt = conn.prepare(s.sql);
    if (!stmt) return fail(stmt.error());
    for (size_t i = 0; i < s.is_text.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      if (s.is_text[i]) {
        stmt->bind(index, s.texts[i]);
      } else {
        stmt->bind(index, s.numbers[i]);
      }
    }
    return collect_transcriptions(*stmt);
  });
}

RpcResult<std::string> search_dictations(McpHandler& h, const ojson& args) {
  const int64_t limit = limit_rule(opt_u32(args, "limit"));
  HistoryFilter filter;
  if (auto from = opt_text(args, "from_date")) {
    // from_date is read as the start of its day and to_date as its end, so the same date in both
    // covers that whole day.
    auto t = parse_date_arg(*from, "from_date", false, h.store->clock());
    // A bad date returns parse_date_arg's -32602 error unchanged.
    if (!t) return std::unexpected(t.error());
    filter.from = *t;
  }
  if (auto to = opt_text(args, "to_date")) {
    auto t = parse_date_arg(*to, "to_date", true, h.store->clock());
    if (!t) return std::unexpected(t.error());
    filter.to = *t;
  }
  filter.languages =
      normalize_language_filter(opt_text(args, "language")).value_or(std::vector<std::string>{});
  filter.query = opt_text(args, "query");
  filter.window_title = opt_text(args, "window_title_contains");
  filter.limit = limit + 1;
  auto rows = build_search_sql(*h.store, filter);
  if (!rows) return std::unexpected(db_failure(rows.error()));
  return format_dictation_blocks(*rows, static_cast<size_t>(limit), kNoMatches);
}

RpcResult<std::string> list_recent_dictations(McpHandler& h, const ojson& args) {
  const int64_t limit = limit_rule(opt_u32(args, "limit"));
  const auto language = opt_text(args, "language");
  HistoryFilter filter;
  filter.languages = normalize_language_filter(language).value_or(std::vector<std::string>{});
  filter.limit = limit + 1;
  auto rows = build_search_sql(*h.store, filter);
  if (!rows) return std::unexpected(db_failure(rows.error()));
  // The message quotes the language argument as sent, even when it was blank and so filtered
  // nothing.
  const std::string empty =
      language ? fmt::format(
                     "No dictations in \"{}\". Sorvanel records the detected language as "
                     "an English name such as \"english\" or \"spanish\".",
                     *language)
               : std::string("This account has no dictation history on this computer yet.");
  return format_dictation_blocks(*rows, static_cast<size_t>(limit), empty);
}

RpcResult<std::string> get_dictation(McpHandler& h, const ojson& args) {
  const int64_t id = required_i64(args, "dictation_id");
  const std::string not_found =
      fmt::format("No dictation with id {} in this account's history.", id);
  auto key = h.store->read_user_key();
  // Without an account key the same not-found text is returned, not an error.
  if (!key) return not_found;
  auto rows =
      h.store->with_connection([&](db::Connection& conn) -> Result<std::vector<Transcription>> {
        auto stmt = conn.prepare(fmt::format(
            "SELECT {} FROM transcriptions WHERE id = ?1 AND user_key = ?2 AND deleted_at IS NULL",
            kHistoryColumns));
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, id).bind(2, *key);
        return collect_transcriptions(*stmt);
      });
  if (!rows) return std::unexpected(db_failure(rows.error()));
  if (rows->empty()) return not_found;
  const Transcription& row = rows->front();
  std::vector<LabelledLine> lines{{"text", row.polished_text}};
  // The raw transcript is shown only when it differs from the polished text.
  if (row.raw_text != row.polished_text) lines.emplace_back("raw transcript", row.raw_text);
  if (row.edited_text) lines.emplace_back("user corrected it to", *row.edited_text);
  // One block after the preamble, with no count line or budget.
  return std::string(kDataPreamble) + "\n\n" + format_dictation_block(row, lines);
}

RpcResult<std::string> get_corrections(McpHandler& h, const ojson& args) {
  const int64_t limit = limit_rule(opt_u32(args, "limit"));
  std::vector<Transcription> rows;
  if (auto key = h.store->read_user_key()) {
    auto found = h.store->with_connection([&](db::Connection& conn)
                                              -> Result<std::vector<Transcription>> {
      // The placeholders are numbered ?3 for the key, ?1 for the limit and ?2 for the offset, and
      // the binds below use those numbers; the offset is always 0.
      auto stmt = conn.prepare(fmt::format(
          "SELECT {} FROM transcriptions WHERE user_key = ?3 AND deleted_at IS NULL AND "
          "edited_status = 'edited' AND edited_text IS NOT NULL ORDER BY timestamp DESC LIMIT ?1 "
          "OFFSET ?2",
          kHistoryColumns));
      if (!stmt) return fail(stmt.error());
      stmt->bind(1, limit + 1).bind(2, 0).bind(3, *key);
      return collect_transcriptions(*stmt);
    });
    if (!found) return std::unexpected(db_failure(found.error()));
    rows = std::move(*found);
  }
  return format_dictation_blocks(
      rows, static_cast<size_t>(limit),
      "This account has no corrected dictations. Corrections are recorded when the user edits a "
      "result in Sorvanel's History tab.",
      kCorrectionList, correction_lines);
}

namespace {

// Runs one UPDATE of the account's row and reports whether it changed a row.
RpcResult<bool> change_one(McpHandler& h, const char* sql, int64_t id,
                           std::optional<int64_t> when) {
  // The statement's ?1 is the id, ?2 the account key and ?3, when given, the time.
  auto key = h.store->read_user_key();
  // No account key reports no change, so callers answer with their not-found text.
  if (!key) return false;
  auto changed = h.store->with_connection([&](db::Connection& conn) -> Result<bool> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, id).bind(2, *key);
    if (when) stmt->bind(3, *when);
    if (auto r = stmt->run(); !r) return fail(r.error());
    return conn.changes() > 0;
  });
  if (!changed) return std::unexpected(db_failure(changed.error()));
  return *changed;
}

}  // namespace

RpcResult<std::string> delete_dictation(McpHandler& h, const ojson& args) {
  const int64_t id = required_i64(args, "dictation_id");
  const int64_t now = h.store->now_unix_seconds();
  // Hiding sets deleted_at to now and matches only listed rows, so hiding the same id twice
  // reports it as not listed the second time.
  auto changed = change_one(h,
                            "UPDATE transcriptions SET deleted_at = ?3 WHERE id = ?1 AND user_key "
                            "= ?2 AND deleted_at IS NULL",
                            id, now);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) {
    return fmt::format(
        "Dictation {} is no longer listed. It is hidden rather than erased — restore_dictation "
        "puts it back if it was the wrong one.",
        id);
  }
  return fmt::format("No dictation with id {} is currently listed in this account's history.", id);
}

RpcResult<std::string> restore_dictation(McpHandler& h, const ojson& args) {
  const int64_t id = required_i64(args, "dictation_id");
  // Clears deleted_at only on hidden rows, so restoring a listed or already restored row changes
  // nothing.
  auto changed = change_one(h,
                            "UPDATE transcriptions SET deleted_at = NULL WHERE id = ?1 AND "
                            "user_key = ?2 AND deleted_at IS NOT NULL",
                            id, std::nullopt);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) return fmt::format("Dictation {} is listed again.", id);
  return fmt::format(
      "No deleted dictation with id {} in this account — it may never have been deleted, or it "
      "may already have been restored.",
      id);
}

}  // namespace sorv_lib::mcp
