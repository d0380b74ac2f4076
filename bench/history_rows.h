// A generated dictation history for the benchmarks: rows of a few hundred bytes of text,
// spread over two years and denser recently, so that every statistics window has rows.
#pragma once

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

#include "store/history_store.h"

namespace sorv_bench {

inline void check(const sorv_lib::Result<void>& r) {
  if (!r) throw std::runtime_error(sorv_lib::fmt_app_error(r.error()));
}

inline std::string sentence(std::mt19937& rng, size_t bytes) {
  static const char* const words[] = {"meeting", "tomorrow", "please", "send", "the",  "report",
                                      "about",   "budget",   "review", "and",  "call", "back"};
  std::string out;
  while (out.size() < bytes) {
    out += words[rng() % std::size(words)];
    out += ' ';
  }
  return out;
}

inline constexpr const char* kInsertHistorySql =
    "INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, app_context, "
    "duration_ms, speech_ms, word_count, user_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Inserts `rows` dictations of the account `key` in one transaction (the same rows for the
// same arguments).
inline void fill_history(sorv_lib::HistoryStore& store, int rows, const std::string& key) {
  std::mt19937 rng(42);
  const int64_t now = store.now_unix_seconds();
  store.with_connection([&](sorv_lib::db::Connection& conn) {
    check(conn.execute_batch("BEGIN"));
    for (int i = 0; i < rows; ++i) {
      auto st = conn.cached(kInsertHistorySql);
      if (!st) throw std::runtime_error("prepare failed");
      std::string raw = sentence(rng, 120 + rng() % 120);
      std::string polished = sentence(rng, 120 + rng() % 120);
      int64_t age = static_cast<int64_t>(rng() % (730 * 86400)) * (i % 4 + 1) / 4;
      int64_t duration = 1000 + rng() % 20000;
      st->bind_all(now - age, raw, polished, "en", "Editor - notes.txt", duration,
                   (i % 10 == 0) ? 0 : duration * 3 / 4, 10 + rng() % 40, key);
      check(st->run());
    }
    check(conn.execute_batch("COMMIT"));
  });
}

}  // namespace sorv_bench
