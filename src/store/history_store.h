// The local store of history, dictionary, snippets and notes: the one database connection
// together with the active user key (the signed-in account) that scopes every query.
//
// Any thread may use it. The connection sits behind a plain mutex, the key behind a
// reader-writer lock, and the two are never held together: a query copies the key first,
// then takes the connection for database work only.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ground/error.h"
#include "platform/clock.h"
#include "store/db.h"

namespace sorv_lib {

struct TotalsMemo;  // store/stats.h

// The key of an account: its e-mail address trimmed of Unicode white space and fully
// lower-cased; none when nothing is left.
std::optional<std::string> user_key_from_email(std::string_view email);

class HistoryStore {
 public:
  // Takes an open (migrated) connection; starts with no active key. The clock gives "now"
  // for rows and the local calendar for the statistics.
  HistoryStore(db::Connection conn, std::shared_ptr<const platform::Clock> clock);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // A copy of the active key, or none.
  std::optional<std::string> read_user_key() const;
  // Sets the active key from an e-mail address; none or a blank address clears it.
  void set_user_key(std::optional<std::string_view> email);
  // Gives the rows that belong to no account to the account of `email`. Snippets and
  // dictionary entries that would collide with ones the account has stay unowned.
  Result<void> backfill_user_key(std::string_view email);

  // Runs `f(db::Connection&)` while holding the connection mutex and returns its result.
  // Never call another store operation from inside `f` (the mutex is not re-entrant), and
  // do database work only.
  template <typename F>
  auto with_connection(F&& f) {
    std::lock_guard lock(conn_mutex_);
    return f(conn_);
  }
  // The same, and `f` also gets the statistics' record of their last answer, which lives
  // under the connection mutex (used by history_totals only).
  template <typename F>
  auto with_connection_and_totals(F&& f) {
    std::lock_guard lock(conn_mutex_);
    return f(conn_, *totals_memo_);
  }

  const platform::Clock& clock() const { return *clock_; }
  // The clock's current Unix time in whole seconds; 0 before 1970.
  int64_t now_unix_seconds() const;

 private:
  mutable std::shared_mutex key_mutex_;
  std::optional<std::string> user_key_;
  std::mutex conn_mutex_;
  db::Connection conn_;
  std::unique_ptr<TotalsMemo> totals_memo_;
  std::shared_ptr<const platform::Clock> clock_;
};

// Opens (creating when missing) "sorv.sqlite" in `data_dir` with the desktop's busy
// timeout and pragmas, brings its schema up to date and wraps it with no active key.
Result<std::shared_ptr<HistoryStore>> open_history_store(
    const std::filesystem::path& data_dir, std::shared_ptr<const platform::Clock> clock);

}  // namespace sorv_lib
