#include "store/history_store.h"

#include <algorithm>
#include <chrono>

#include "ground/text.h"
#include "store/schema.h"
#include "store/stats.h"

namespace sorv_lib {

std::optional<std::string> user_key_from_email(std::string_view email) {
  std::string key = unicode_lowercase(trim_unicode(email));
  if (key.empty()) return std::nullopt;
  return key;
}

HistoryStore::HistoryStore(db::Connection conn, std::shared_ptr<const platform::Clock> clock)
    : conn_(std::move(conn)),
      totals_memo_(std::make_unique<TotalsMemo>()),
      clock_(std::move(clock)) {}

HistoryStore::~HistoryStore() = default;

std::optional<std::string> HistoryStore::read_user_key() const {
  std::shared_lock lock(key_mutex_);
  return user_key_;
}

void HistoryStore::set_user_key(std::optional<std::string_view> email) {
  // The key is derived before the lock is taken, so the exclusive lock covers only the assignment.
  std::optional<std::string> key = email ? user_key_from_email(*email) : std::nullopt;
  std::unique_lock lock(key_mutex_);
  user_key_ = std::move(key);
}

Result<void> HistoryStore::backfill_user_key(std::string_view email) {
  auto key = user_key_from_email(email);
  // A blank address claims nothing and reports success.
  if (!key) return {};
  // Each table is written only when it holds unowned rows: after the first start there are
  // none, and an UPDATE waits for the write lock even when it matches nothing, so another
  // process holding a write (the MCP mode, a backup) would otherwise fail this start.
  struct Claim {
    // `unowned` answers 1 when the table has a row without a key; `update` gives those rows the
    // key bound as ?1.
    const char* unowned;
    const char* update;
  };
  return with_connection([&](db::Connection& conn) -> Result<void> {
    for (const Claim& claim :
         {Claim{"SELECT EXISTS (SELECT 1 FROM transcriptions WHERE user_key IS NULL)",
                "UPDATE transcriptions SET user_key = ?1 WHERE user_key IS NULL"},
          Claim{"SELECT EXISTS (SELECT 1 FROM snippets WHERE user_key IS NULL)",
                "UPDATE OR IGNORE snippets SET user_key = ?1 WHERE user_key IS NULL"},
          Claim{"SELECT EXISTS (SELECT 1 FROM dictionary WHERE user_key IS NULL)",
                "UPDATE OR IGNORE dictionary SET user_key = ?1 WHERE user_key IS NULL"}}) {
      auto probe = conn.cached(claim.unowned);
      if (!probe) return fail(probe.error());
      auto any = probe->single_int64();
      if (!any) return fail(any.error());
      // A zero answer skips the update, so that table's write is never attempted.
      if (*any == 0) continue;
      auto st = conn.cached(claim.update);
      if (!st) return fail(st.error());
      // A failing update returns at once, and the tables after it in the list are not reached.
      if (auto r = st->bind(1, *key).run(); !r) return r;
    }
    return {};
  });
}

int64_t HistoryStore::now_unix_seconds() const {
  // Flooring rounds toward the past: a wall time of -0.5 s floors to -1, which the clamp below
  // turns into 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(clock_->now_wall().time_since_epoch());
  return std::max<int64_t>(0, secs.count());
}

Result<std::shared_ptr<HistoryStore>> open_history_store(
    const std::filesystem::path& data_dir, std::shared_ptr<const platform::Clock> clock) {
  // Each step returns its error at once, so a store is built only when the schema migration
  // succeeded.
  auto conn = db::Connection::open(data_dir / "sorv.sqlite", kDesktopBusyTimeoutMs);
  if (!conn) return fail(conn.error());
  if (auto r = apply_connection_pragmas(*conn); !r) return fail(r.error());
  if (auto r = migrate_schema(*conn); !r) return fail(r.error());
  return std::make_shared<HistoryStore>(std::move(*conn), std::move(clock));
}

}  // namespace sorv_lib
