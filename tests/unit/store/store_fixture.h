// A store on a fresh temporary "sorv.sqlite" with a fake clock, plus a way to add history
// rows the way the take writes them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/memory/fake_clock.h"
#include "store/history_store.h"
#include "support/test_support.h"

namespace sorv_test {

struct HistoryRow {
  int64_t timestamp = 1'700'000'000;
  std::string polished_text = "Hello there.";
  int64_t duration_ms = 3000;
  int64_t speech_ms = 2000;
  int64_t word_count = 2;
  std::optional<std::string> user_key = "a@example.com";
  std::optional<int64_t> deleted_at;
};

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<sorv_lib::platform::FakeClock> clock =
      std::make_shared<sorv_lib::platform::FakeClock>();
  std::shared_ptr<sorv_lib::HistoryStore> store;

  void SetUp() override { reopen(); }

  void reopen() {
    store.reset();
    auto opened = sorv_lib::open_history_store(dir.path(), clock);
    ASSERT_TRUE(opened) << sorv_lib::fmt_app_error(opened.error());
    store = *opened;
  }

  std::filesystem::path db_path() const { return dir / "sorv.sqlite"; }

  void set_now(int64_t unix_seconds) {
    clock->set_wall(sorv_lib::platform::WallTime(std::chrono::seconds(unix_seconds)));
  }

  // Inserts a history row with the statement the take uses; returns its id.
  int64_t add_history(const HistoryRow& row) {
    return store->with_connection([&](sorv_lib::db::Connection& conn) -> int64_t {
      auto st = conn.cached(
          "INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, "
          "app_context, duration_ms, speech_ms, word_count, user_key) VALUES (?1, ?2, ?3, ?4, "
          "?5, ?6, ?7, ?8, ?9)");
      EXPECT_TRUE(st);
      st->bind_all(row.timestamp, "raw " + row.polished_text, row.polished_text, "en", "Editor",
                   row.duration_ms, row.speech_ms, row.word_count, row.user_key);
      auto r = st->run();
      EXPECT_TRUE(r) << sorv_lib::fmt_app_error(r.error());
      int64_t id = conn.last_insert_rowid();
      if (row.deleted_at) {
        auto del = conn.cached("UPDATE transcriptions SET deleted_at = ?2 WHERE id = ?1");
        EXPECT_TRUE(del && del->bind_all(id, *row.deleted_at).run());
      }
      return id;
    });
  }

  // A single integer from SQL of the test's own (no parameters).
  int64_t scalar(const std::string& sql) {
    return store->with_connection([&](sorv_lib::db::Connection& conn) -> int64_t {
      auto st = conn.prepare(sql);
      EXPECT_TRUE(st) << sql;
      auto v = st->single_int64();
      EXPECT_TRUE(v) << sql << ": " << sorv_lib::fmt_app_error(v.error());
      return v ? *v : -1;
    });
  }
};

}  // namespace sorv_test
