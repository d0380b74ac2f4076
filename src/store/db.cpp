/*
 * Wraps the SQLite C API in move-only objects. Connection owns the database handle and a
 * per-connection StatementCache. cached() lends out a Statement that, when destroyed, resets
 * itself, clears its bindings and goes back to the cache, while prepare() gives one that is
 * finalised. Statement holds the first bind error until step reports it, its typed reads refuse
 * any other storage class, and RowReader gathers the first failed read of a row.
 */
#include "store/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace sorv_lib::db {

namespace {

// Each connection's cache keeps at most this many idle statements; give_back finalises the least
// recently returned ones beyond it.
constexpr size_t kStatementCacheCapacity = 32;

// Names the storage class for type_error's message; SQLITE_NULL and any unknown code both read
// "Null".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, StatementCache* cache, std::string cache_key)
    : stmt_(stmt), cache_(cache), cache_key_(std::move(cache_key)) {}

// The source's stmt_ becomes null, so its destructor does nothing and the handle is finalised or
// returned exactly once.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(other.cache_),
      cache_key_(std::move(other.cache_key_)),
      bind_error_(std::move(other.bind_error_)) {}

// The reset and clear_bindings calls make the next borrower of this SQL start with no pending row
// and no old values. Moving the key is fine because the object is going away.
Statement::~Statement() {
  if (!stmt_) return;
  if (cache_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_->give_back(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

// The message is the owning connection's most recent error, so it must be read right after the
// failing call.
AppError Statement::error() const {
  return AppError::db(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

void Statement::note_bind(int rc) {
  // Later binds are still attempted, but only the first failure is kept, and step reports it
  // before running anything.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = error();
}

Statement& Statement::bind_int64(int index, int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call. The
  // explicit length means no terminator is needed and embedded zero bytes are kept.
  note_bind(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

Result<bool> Statement::step() {
  // A statement whose bindings failed never runs, so a partly bound write cannot execute.
  if (bind_error_) return fail(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as SQLITE_BUSY after the busy timeout, becomes a db error carrying the
  // connection's message.
  return fail(error());
}

Result<void> Statement::run() {
  // Rows from a statement that returns them are stepped past and dropped, up to SQLITE_DONE.
  while (true) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

Result<int64_t> Statement::single_int64() {
  auto r = step();
  if (!r) return fail(r.error());
  if (!*r) return fail(AppError::db("Query returned no rows"));
  // Only the first row is read; any further rows stay unstepped until the statement is reset or
  // finalised.
  return int64(0);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

AppError Statement::type_error(int column) const {
  // An index outside the row gives "Invalid column index: 7". Otherwise the message names the
  // class actually found, e.g. "Invalid column type Text at index: 0, name: id".
  if (column < 0 || column >= column_count()) {
    return AppError::db(fmt::format("Invalid column index: {}", column));
  }
  const char* name = sqlite3_column_name(stmt_, column);
  return AppError::db(fmt::format("Invalid column type {} at index: {}, name: {}",
                                  storage_class_name(sqlite3_column_type(stmt_, column)), column,
                                  name ? name : ""));
}

Result<int64_t> Statement::int64(int column) const {
  if (column < 0 || column >= column_count() ||
      sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return fail(type_error(column));
  }
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::string> Statement::text(int column) const {
  if (column < 0 || column >= column_count() || sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return fail(type_error(column));
  }
  // sqlite3_column_text is called before sqlite3_column_bytes so the length is that of the UTF-8
  // text. Passing the length keeps embedded zero bytes.
  auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  // NULL is checked first and becomes an empty optional. Everything else, including a bad index,
  // goes through text, so a non-text value is still an error.
  if (column >= 0 && column < column_count() && sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
    return std::optional<std::string>();
  }
  auto t = text(column);
  if (!t) return fail(t.error());
  return std::optional<std::string>(std::move(*t));
}

std::string Statement::expanded_sql() const {
  // SQLite allocates the expanded text, which must be released with sqlite3_free; a null result
  // gives "".
  char* text = sqlite3_expanded_sql(stmt_);
  std::string out = text ? text : "";
  sqlite3_free(text);
  return out;
}

// ---- RowReader ----

template <typename T>
T RowReader::take(Result<T> r) {
  if (r) return std::move(*r);
  // A failed read yields T{} so the rest of the row expression can still run; later failures never
  // overwrite the first.
  if (!error_) error_ = r.error();
  return T{};
}

int64_t RowReader::int64(int column) {
  return take(stmt_.int64(column));
}
std::string RowReader::text(int column) {
  return take(stmt_.text(column));
}
std::optional<std::string> RowReader::optional_text(int column) {
  return take(stmt_.optional_text(column));
}

// ---- StatementCache ----

StatementCache::~StatementCache() {
  // Only idle statements are finalised here; statements on loan are finalised or returned by their
  // own destructors, and those must run first.
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
}

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    // The match is on the exact SQL text. The entry is removed so no two live Statements share a
    // handle; a second concurrent use of the same SQL misses and prepares its own.
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      idle_.erase(it);
      return stmt;
    }
  }
  return nullptr;
}

void StatementCache::give_back(std::string sql, sqlite3_stmt* stmt) {
  // The front holds the most recently returned statement and trimming takes from the back. Two
  // handles with the same SQL can both sit here when both were out at once.
  idle_.emplace_front(std::move(sql), stmt);
  while (idle_.size() > capacity_) {
    sqlite3_finalize(idle_.back().second);
    idle_.pop_back();
  }
}

// ---- Connection ----

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_unique<StatementCache>(kStatementCacheCapacity)) {}

Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& path, int busy_timeout_ms) {
  // SQLite makes a new database 0644 and gives its -wal, -shm and journal files the mode of
  // the database file: a new database is created empty and private first, so all of them are.
  const std::string& name = path.native();
  // Empty names, ":memory:" and "file:" URIs are left to SQLite. O_EXCL creates the file only when
  // it is missing, so an existing file keeps its mode, and a failed open is ignored and left for
  // SQLite to report.
  if (!name.empty() && name != ":memory:" && !name.starts_with("file:")) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The handle is wrapped before rc is checked so the Closer runs on failure too, since
  // sqlite3_open_v2 can return a handle even when it fails.
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    // The handle's own message is used when there is one; with no handle only the generic text for
    // the code exists.
    return fail(AppError::db(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) return fail(conn.error());
  return conn;
}

AppError Connection::error() const {
  return AppError::db(sqlite3_errmsg(db_.get()));
}

Result<void> Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // SQLite allocates the message, which is freed after copying; without one the generic text for
  // rc is used.
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(AppError::db(std::move(text)));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing the size means the SQL need not be null-terminated. With a null tail, any text after
  // the first statement is neither compiled nor reported.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(error());
  // Text with no statement, such as blank or comment-only SQL, prepares with SQLITE_OK and a null
  // handle.
  if (!stmt) return fail(AppError::db("empty statement"));
  return Statement(stmt, nullptr, {});
}

Result<Statement> Connection::cached(std::string_view sql) {
  if (sqlite3_stmt* stmt = cache_->take(sql))
    return Statement(stmt, cache_.get(), std::string(sql));
  auto fresh = prepare(sql);
  if (!fresh) return fail(fresh.error());
  // The handle is taken out of the uncached Statement so its destructor does not finalise it; the
  // new Statement then returns it to the cache.
  sqlite3_stmt* stmt = std::exchange(fresh->stmt_, nullptr);
  return Statement(stmt, cache_.get(), std::string(sql));
}

int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_.get());
}
int64_t Connection::changes() const {
  // Counts only the most recent INSERT, UPDATE or DELETE on this connection; changes made by
  // triggers are excluded.
  return sqlite3_changes64(db_.get());
}
int64_t Connection::total_changes() const {
  return sqlite3_total_changes64(db_.get());
}
bool Connection::in_transaction() const {
  // SQLite leaves autocommit mode only while a BEGIN is open, so 0 means a transaction is in
  // progress.
  return sqlite3_get_autocommit(db_.get()) == 0;
}

}  // namespace sorv_lib::db
