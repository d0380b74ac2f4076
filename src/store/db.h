// A small RAII layer over the SQLite C API: a connection, prepared statements with
// positional parameters, typed column reads and a cache of prepared statements.
// Values always travel as bound parameters; SQL text is only ever a constant of ours.
//
// A Connection is not thread-safe (it is opened without SQLite's own mutex): its owner
// serialises every use, and every Statement must be gone before its Connection is.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ground/error.h"

namespace sorv_lib::db {

class StatementCache;

// One prepared statement. Bind errors are kept and reported by the next step.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  template <std::integral T>
  Statement& bind(int index, T value) {
    return bind_int64(index, static_cast<int64_t>(value));
  }
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& value);
  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // One step: true when a row is ready to be read, false when the statement is done.
  Result<bool> step();
  // Steps until done, skipping any rows.
  Result<void> run();
  // Steps once and reads column 0 of the row as an integer; no row is an error.
  Result<int64_t> single_int64();

  int column_count() const;
  // Typed reads of the current row. A value of another storage class is an error, as is
  // NULL where a value is required.
  Result<int64_t> int64(int column) const;
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;

  // The statement's SQL with the bound values expanded (for diagnostics only).
  std::string expanded_sql() const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  friend class StatementCache;
  Statement(sqlite3_stmt* stmt, StatementCache* cache, std::string cache_key);
  Statement& bind_int64(int index, int64_t value);
  void note_bind(int rc);
  AppError error() const;
  AppError type_error(int column) const;

  sqlite3_stmt* stmt_;
  StatementCache* cache_;  // where the statement goes back when done, or null
  std::string cache_key_;
  std::optional<AppError> bind_error_;
};

// Reads the columns of the current row of a statement; the first failed read is kept so a
// whole row can be mapped in one expression and checked once.
class RowReader {
 public:
  explicit RowReader(const Statement& stmt) : stmt_(stmt) {}
  int64_t int64(int column);
  std::string text(int column);
  std::optional<std::string> optional_text(int column);
  // The first failure, if any.
  const std::optional<AppError>& error() const { return error_; }

 private:
  template <typename T>
  T take(Result<T> r);

  const Statement& stmt_;
  std::optional<AppError> error_;
};

// Idle prepared statements by SQL text, least recently used first out.
class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // Takes an idle statement for `sql` out of the cache, or null.
  sqlite3_stmt* take(std::string_view sql);
  // Puts a statement back (reset, bindings cleared); the oldest is finalised when full.
  void give_back(std::string sql, sqlite3_stmt* stmt);
  size_t size() const { return idle_.size(); }

 private:
  size_t capacity_;
  std::list<std::pair<std::string, sqlite3_stmt*>> idle_;  // most recently used first
};

class Connection {
 public:
  // Opens (creating when missing) for reading and writing with URI names allowed, SQLite's
  // own mutex off and extended result codes on, then sets the busy timeout.
  static Result<Connection> open(const std::filesystem::path& path, int busy_timeout_ms);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // Runs SQL text of one or more statements that take no parameters.
  Result<void> execute_batch(const char* sql);
  // A new statement, finalised when dropped.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the cache (prepared on first use), returned to it when dropped.
  Result<Statement> cached(std::string_view sql);

  int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Rows changed by every INSERT, UPDATE and DELETE through this connection since it opened.
  int64_t total_changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  sqlite3* raw() const { return db_.get(); }
  size_t cached_statement_count() const { return cache_->size(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  Connection(sqlite3* db);
  AppError error() const;

  std::unique_ptr<sqlite3, Closer> db_;
  // Declared after db_ so its statements are finalised before the connection closes.
  std::unique_ptr<StatementCache> cache_;
};

}  // namespace sorv_lib::db
