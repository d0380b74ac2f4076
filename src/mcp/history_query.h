// The history statements of the MCP read tools: the filtered, newest-first search with every
// value bound by number, the language filter and the LIKE pattern rule. Any thread (the
// store serialises the connection).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/error.h"
#include "store/db.h"
#include "store/history_store.h"
#include "store/queries.h"

namespace sorv_lib::mcp {

struct HistoryFilter {
  std::optional<int64_t> from;  // inclusive lower bound of timestamp
  std::optional<int64_t> to;    // inclusive upper bound
  std::vector<std::string> languages;
  std::optional<std::string> query;         // as the client sent it
  std::optional<std::string> window_title;  // as the client sent it
  int64_t limit = 20;
  int64_t offset = 0;
};

// None without a text; else the lower-cased text with the ISO codes and English names it
// stands for, sorted and without duplicates ("en-US" gives en, en-us, english).
std::optional<std::vector<std::string>> normalize_language_filter(
    const std::optional<std::string>& text);

// "%…%" with backslash before every %, _ and backslash (for ESCAPE '\').
std::string like_pattern(std::string_view text);

// The statement text and its bound values, in placeholder order (exposed for tests).
struct SearchStatement {
  std::string sql;
  std::vector<std::string> texts;  // parallel to `is_text`
  std::vector<int64_t> numbers;
  std::vector<bool> is_text;
};
SearchStatement search_statement(const std::string& user_key, const HistoryFilter& filter);

// The account's matching live rows, newest first; empty without an account.
Result<std::vector<Transcription>> build_search_sql(HistoryStore& store,
                                                    const HistoryFilter& filter);

// Every row of a prepared, bound statement, or the first failure.
Result<std::vector<Transcription>> collect_transcriptions(db::Statement& stmt);

}  // namespace sorv_lib::mcp
