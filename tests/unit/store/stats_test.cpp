// The dictation totals: the arithmetic, the windows, and the streak and "today" on the local
// calendar of several time zones (the fake clock carries a real tz-database zone).
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "store/queries.h"
#include "store/stats.h"
#include "unit/store/store_fixture.h"

using namespace std::chrono;
using sorv_lib::HistoryStats;
using sorv_test::HistoryRow;
using sorv_test::StoreTest;

namespace {

class StatsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store->set_user_key("a@example.com");
  }
  HistoryStats totals() {
    auto s = sorv_lib::history_totals(*store);
    EXPECT_TRUE(s) << sorv_lib::fmt_app_error(s.error());
    return s.value_or(HistoryStats{});
  }
  void clear_history() {
    store->with_connection([](sorv_lib::db::Connection& conn) {
      ASSERT_TRUE(conn.execute_batch("DELETE FROM transcriptions"));
    });
  }
};

constexpr int64_t kNow = 1'760'000'000;

}  // namespace

TEST_F(StatsTest, WorkedExample) {
  set_now(kNow);
  add_history({.timestamp = kNow, .speech_ms = 120000, .word_count = 400});
  EXPECT_EQ(totals(), (HistoryStats{.total_words = 400,
                                    .today_words = 400,
                                    .week_words = 400,
                                    .month_words = 400,
                                    .total_count = 1,
                                    .streak_days = 1,
                                    .minutes_saved = 8,  // 400 / 40 - 120000 / 60000
                                    .avg_wpm = 200}));   // 400 * 60000 / 120000
  EXPECT_EQ(sorv_lib::to_json(totals()).dump(),
            R"({"total_words":400,"today_words":400,"week_words":400,"month_words":400,)"
            R"("total_count":1,"streak_days":1,"minutes_saved":8,"avg_wpm":200})");
}

TEST_F(StatsTest, SpeechTimeAndTheWpmExclusion) {
  struct Case {
    const char* what;
    std::vector<HistoryRow> rows;
    int64_t avg_wpm;
    int64_t minutes_saved;
  } cases[] = {
      {"a second or less of speech is left out of both sums",
       {{.timestamp = kNow, .speech_ms = 1000, .word_count = 50},
        {.timestamp = kNow, .speech_ms = 30000, .word_count = 60}},
       120,
       2},  // 110/40 - 31000/60000 = 2.23
      {"no row qualifies", {{.timestamp = kNow, .duration_ms = 900, .speech_ms = 0}}, 0, 0},
      {"speech 0 falls back to the duration",
       {{.timestamp = kNow, .duration_ms = 3000, .speech_ms = 0, .word_count = 10}},
       200,
       0},  // 10/40 - 3000/60000 = 0.2
      {"speaking slower than typing saves nothing",
       {{.timestamp = kNow, .duration_ms = 60000, .speech_ms = 60000, .word_count = 10}},
       10,
       0},
      {"halves round away from zero",
       {{.timestamp = kNow, .duration_ms = 24000, .speech_ms = 24000, .word_count = 1}},
       3,
       0},  // 2.5 words per minute
      {"rows older than 30 days count for minutes saved only",
       {{.timestamp = kNow - 2592001, .speech_ms = 60000, .word_count = 400},
        {.timestamp = kNow - 2592000, .speech_ms = 60000, .word_count = 100}},
       100,
       11},  // 500/40 - 120000/60000 = 10.5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_history();
    set_now(kNow);
    for (const auto& r : c.rows) add_history(r);
    auto s = totals();
    EXPECT_EQ(s.avg_wpm, c.avg_wpm);
    EXPECT_EQ(s.minutes_saved, c.minutes_saved);
  }
}

TEST_F(StatsTest, WindowsCountFromTheirStartAndSoftDeletedRowsCount) {
  set_now(kNow);
  const int64_t week = 604800, month = 2592000;
  add_history({.timestamp = kNow - week, .word_count = 1});
  add_history({.timestamp = kNow - week - 1, .word_count = 10});
  add_history({.timestamp = kNow - month, .word_count = 100});
  add_history({.timestamp = kNow - month - 1, .word_count = 1000, .deleted_at = kNow});
  add_history({.timestamp = kNow - 60, .word_count = 10000, .deleted_at = kNow});
  add_history({.timestamp = kNow, .word_count = 99999, .user_key = "b@example.com"});
  add_history({.timestamp = kNow, .word_count = 99999, .user_key = std::nullopt});

  auto s = totals();
  EXPECT_EQ(s.total_words, 11111);
  EXPECT_EQ(s.total_count, 5);
  EXPECT_EQ(s.today_words, 10000);  // kNow is 08:53 UTC; only the row of a minute ago is today
  EXPECT_EQ(s.week_words, 10001);
  EXPECT_EQ(s.month_words, 10111);
}

TEST(Rounding, HalvesAwayFromZeroAndSaturating) {
  EXPECT_EQ(sorv_lib::round_to_int64(2.5), 3);
  EXPECT_EQ(sorv_lib::round_to_int64(-2.5), -3);
  EXPECT_EQ(sorv_lib::round_to_int64(2.4999), 2);
  EXPECT_EQ(sorv_lib::round_to_int64(std::nan("")), 0);
  EXPECT_EQ(sorv_lib::round_to_int64(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(sorv_lib::round_to_int64(-1e300), std::numeric_limits<int64_t>::min());
}

namespace {

// A zone with its (fixed, standard-time) offset in January 2026, spelled out so the
// expectations do not come from the code under test.
struct Zone {
  const char* name;
  int offset_minutes;
};

// Unix time of a local wall time in January 2026: day 0 is the 15th.
int64_t at_local(const Zone& z, int day, int hour, int minute) {
  int64_t midnight_utc = sys_days{2026y / January / 15}.time_since_epoch() / seconds(1);
  return midnight_utc + day * 86400 + hour * 3600 + minute * 60 - z.offset_minutes * 60;
}

struct StreakCase {
  const char* what;
  // Rows as (local day relative to today, hour, minute).
  std::vector<std::array<int, 3>> rows;
  int64_t streak;
};

}  // namespace

TEST_F(StatsTest, StreakAndTodayFollowTheLocalCalendar) {
  const Zone zones[] = {
      {"UTC", 0},
      {"Asia/Tokyo", 9 * 60},
      {"America/Los_Angeles", -8 * 60},
      {"Asia/Kolkata", 5 * 60 + 30},
      {"Pacific/Auckland", 13 * 60},  // daylight time in January
  };
  const StreakCase cases[] = {
      {"today, yesterday and the day before", {{0, 0, 10}, {-1, 23, 50}, {-2, 0, 5}}, 3},
      {"several rows a day count once", {{0, 0, 10}, {0, 0, 20}, {-1, 12, 0}, {-1, 13, 0}}, 2},
      {"nothing today but yesterday and the day before", {{-1, 23, 50}, {-2, 12, 0}}, 2},
      {"only two or more days back", {{-2, 23, 59}, {-3, 0, 1}}, 0},
      {"a gap stops the count", {{0, 0, 10}, {-1, 0, 0}, {-3, 12, 0}, {-4, 12, 0}}, 2},
      {"a row after today gives 0", {{0, 0, 10}, {-1, 12, 0}, {1, 0, 0}}, 0},
      {"no rows", {}, 0},
  };
  // Early and late in the local day: where UTC days and local days disagree.
  const std::array<int, 2> now_times[] = {{0, 30}, {23, 30}};

  for (const Zone& zone : zones) {
    clock->set_time_zone(zone.name);
    for (auto [hour, minute] : now_times) {
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {:02}:{:02}: {}", zone.name, hour, minute, c.what));
        clear_history();
        set_now(at_local(zone, 0, hour, minute));
        int64_t today_words = 0;
        for (const auto& [day, h, m] : c.rows) {
          add_history({.timestamp = at_local(zone, day, h, m), .word_count = 1 + day * day});
          if (day >= 0) today_words += 1 + day * day;  // rows after today count too
        }
        auto s = totals();
        EXPECT_EQ(s.streak_days, c.streak);
        EXPECT_EQ(s.today_words, today_words);
      }
    }
  }
}

TEST_F(StatsTest, StreakStopsAtAYear) {
  clock->set_time_zone("Europe/Berlin");  // crosses two daylight-saving changes
  const int64_t now = sys_days{2026y / June / 1}.time_since_epoch() / seconds(1) + 12 * 3600;
  set_now(now);
  store->with_connection([&](sorv_lib::db::Connection& conn) {
    ASSERT_TRUE(conn.execute_batch("BEGIN"));
    auto st = conn.prepare(
        "INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, app_context, "
        "duration_ms, word_count, user_key) VALUES (?1, '', '', '', '', 0, 1, 'a@example.com')");
    for (int day = 0; day < 400; ++day) {
      ASSERT_TRUE(st->bind(1, now - int64_t{day} * 86400).run());
      sqlite3_reset(st->raw());
    }
    ASSERT_TRUE(conn.execute_batch("COMMIT"));
  });
  EXPECT_EQ(totals().streak_days, 365);
  // A gap 100 days back ends the streak there, across the spring clock change.
  store->with_connection([&](sorv_lib::db::Connection& conn) {
    auto st = conn.prepare("DELETE FROM transcriptions WHERE timestamp = ?1");
    ASSERT_TRUE(st->bind(1, now - 100 * 86400).run());
  });
  EXPECT_EQ(totals().streak_days, 100);
}

TEST_F(StatsTest, MissingLocalMidnightStartsTodayAtTheFirstLocalInstant) {
  // In Sao Paulo on 2018-11-04 the clocks jumped from 00:00 to 01:00 (UTC-3 to UTC-2): the
  // day began at 01:00 local, 03:00 UTC.
  clock->set_time_zone("America/Sao_Paulo");
  const int64_t day_start =
      sys_days{2018y / November / 4}.time_since_epoch() / seconds(1) + 3 * 3600;
  set_now(day_start + 9 * 3600);                                      // 10:00 local
  add_history({.timestamp = day_start - 30 * 60, .word_count = 10});  // 23:30 the day before
  add_history({.timestamp = day_start, .word_count = 100});           // 01:00, the first instant
  add_history({.timestamp = day_start - 400 * 86400, .word_count = 1000});

  auto s = totals();
  EXPECT_EQ(s.today_words, 100);
  EXPECT_EQ(s.streak_days, 2);
  EXPECT_EQ(s.total_words, 1110);
}

TEST_F(StatsTest, RepeatedLocalMidnightStartsTodayAtTheFirstOne) {
  // In Havana on 2025-11-02 the clocks went back from 01:00 to 00:00 (UTC-4 to UTC-5): the
  // day began at the first 00:00, 04:00 UTC, and its first hour came twice.
  clock->set_time_zone("America/Havana");
  const int64_t day_start =
      sys_days{2025y / November / 2}.time_since_epoch() / seconds(1) + 4 * 3600;
  set_now(day_start + 13 * 3600);                                      // 12:00 local
  add_history({.timestamp = day_start - 10 * 60, .word_count = 10});   // 23:50 the day before
  add_history({.timestamp = day_start + 10 * 60, .word_count = 100});  // the first 00:10

  auto s = totals();
  EXPECT_EQ(s.today_words, 100);
  EXPECT_EQ(s.streak_days, 2);
}

TEST_F(StatsTest, FailingStatementIsTheResult) {
  add_history({});
  store->with_connection([](sorv_lib::db::Connection& conn) {
    ASSERT_TRUE(conn.execute_batch("UPDATE transcriptions SET word_count = 1e300"));
  });
  // A real sum cannot be read as an integer; no partial record comes back.
  auto s = sorv_lib::history_totals(*store);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), sorv_lib::AppError::Kind::Db);
}

TEST_F(StatsTest, TotalsTakeAFewStatementsOverTheCoveringIndexAndPagesKeepTheirIndex) {
  // A year-long streak: the days are walked inside one statement, not asked one by one, and
  // no statement visits the rows (with their texts).
  set_now(kNow);
  store->with_connection([&](sorv_lib::db::Connection& conn) {
    ASSERT_TRUE(conn.execute_batch("BEGIN"));
    for (int day = 0; day < 400; ++day) {
      auto st = conn.cached(
          "INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, "
          "app_context, duration_ms, word_count, user_key) VALUES (?1, '', '', '', '', 0, 1, "
          "'a@example.com')");
      ASSERT_TRUE(st && st->bind_all(kNow - int64_t{day} * 86400).run());
    }
    ASSERT_TRUE(conn.execute_batch("COMMIT"));
  });
  std::vector<std::string> statements;
  store->with_connection([&](sorv_lib::db::Connection& conn) {
    sqlite3_trace_v2(
        conn.raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* out, void* stmt, void*) {
          static_cast<std::vector<std::string>*>(out)->push_back(
              sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
          return 0;
        },
        &statements);
  });
  EXPECT_EQ(totals().streak_days, 365);
  store->with_connection(
      [](sorv_lib::db::Connection& conn) { sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr); });
  EXPECT_LE(statements.size(), 8u);

  auto plan = [&](const std::string& sql) {
    return store->with_connection([&](sorv_lib::db::Connection& conn) {
      auto st = conn.prepare("EXPLAIN QUERY PLAN " + sql);
      std::string out;
      while (st && st->step().value_or(false)) out += st->text(3).value_or("?") + "\n";
      return out;
    });
  };
  for (const auto& sql : statements) {
    std::istringstream lines(plan(sql));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("transcriptions") == std::string::npos) continue;
      EXPECT_NE(line.find("COVERING INDEX idx_transcriptions_user_totals"), std::string::npos)
          << sql << "\n"
          << line;
    }
  }
  std::string page =
      plan(fmt::format("SELECT {} FROM transcriptions WHERE user_key = ?3 AND deleted_at IS NULL "
                       "ORDER BY timestamp DESC, id DESC LIMIT ?1 OFFSET ?2",
                       sorv_lib::kHistoryColumns));
  EXPECT_NE(page.find("USING INDEX idx_transcriptions_user_ts"), std::string::npos) << page;
}

namespace {

// Counts the statements that read the account's all-time totals on the store's connection,
// to tell a read of the history from an answer out of the memo.
class MemoTest : public StatsTest {
 protected:
  int all_time_reads = 0;

  void SetUp() override {
    StatsTest::SetUp();
    store->with_connection([this](sorv_lib::db::Connection& conn) {
      sqlite3_trace_v2(
          conn.raw(), SQLITE_TRACE_STMT,
          [](unsigned, void* self, void* stmt, void*) {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
            if (sql && std::string_view(sql).find("COUNT(*)") != std::string_view::npos) {
              ++static_cast<MemoTest*>(self)->all_time_reads;
            }
            return 0;
          },
          this);
    });
  }

  // What a store opened afresh on the same file (with no memo) reads at the same instant.
  HistoryStats fresh_totals() {
    auto other = sorv_lib::open_history_store(dir.path(), clock);
    EXPECT_TRUE(other);
    (*other)->set_user_key(store->read_user_key());
    auto s = sorv_lib::history_totals(**other);
    EXPECT_TRUE(s) << sorv_lib::fmt_app_error(s.error());
    return s.value_or(HistoryStats{});
  }

  void delete_rows(const std::string& where) {
    store->with_connection([&](sorv_lib::db::Connection& conn) {
      ASSERT_TRUE(conn.execute_batch(("DELETE FROM transcriptions WHERE " + where).c_str()));
    });
  }

  // Writes through a connection of its own, as another process would.
  void write_elsewhere(const std::string& sql) {
    auto conn = sorv_lib::db::Connection::open(db_path(), 5000);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(sql.c_str()));
  }
};

constexpr int64_t kWeek = 604800;
constexpr int64_t kMonth = 2592000;

}  // namespace

TEST_F(MemoTest, TotalsAreRememberedOnlyWhileAFreshReadWouldGiveTheSame) {
  // kNow is 08:53 UTC; the rows sit near the windows' starts and in today and yesterday.
  const std::vector<HistoryRow> rows = {
      {.timestamp = kNow - 60, .speech_ms = 5000, .word_count = 3},
      {.timestamp = kNow - 10 * 3600, .speech_ms = 5000, .word_count = 5},
      {.timestamp = kNow - kWeek + 2, .speech_ms = 5000, .word_count = 7},
      {.timestamp = kNow - kMonth + 2, .speech_ms = 5000, .word_count = 11},
      {.timestamp = kNow - 100 * 86400, .speech_ms = 5000, .word_count = 13},
      {.timestamp = kNow, .word_count = 17, .user_key = "b@example.com"},
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool read_again;
  } cases[] = {
      {"nothing changed", [] {}, false},
      {"a second later, no row left a window", [this] { set_now(kNow + 1); }, false},
      {"a row written through the store",
       [this] { add_history({.timestamp = kNow - 5, .word_count = 19}); }, true},
      {"a row soft-deleted through the store",
       [this] {
         store->with_connection([](sorv_lib::db::Connection& conn) {
           ASSERT_TRUE(
               conn.execute_batch("UPDATE transcriptions SET deleted_at = 1 WHERE word_count = 3"));
         });
       },
       true},
      {"a row written by another connection",
       [this] {
         write_elsewhere(fmt::format(
             "INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, "
             "app_context, duration_ms, word_count, user_key) VALUES ({}, '', '', '', '', 4000, "
             "23, 'a@example.com')",
             kNow - 5));
       },
       true},
      {"a row's words changed by another connection",
       [this] {
         write_elsewhere("UPDATE transcriptions SET word_count = 29 WHERE word_count = 13");
       },
       true},
      {"the 7-day window moved past a row",
       [this] {
         delete_rows("word_count = 11");
         totals();  // remembered without the row near the month's start
         set_now(kNow + 3);
       },
       true},
      {"the 30-day window moved past a row",
       [this] {
         delete_rows("word_count = 7");
         totals();  // remembered without the row near the week's start
         set_now(kNow + 3);
       },
       true},
      {"the clock went back over a window's start",
       [this] {
         set_now(kNow + 3);
         totals();
         set_now(kNow);
       },
       true},
      {"the next local day began",
       [this] {
         delete_rows("word_count IN (7, 11)");
         totals();  // remembered without the rows near the windows' starts
         set_now(kNow + 16 * 3600);
       },
       true},
      {"another account became active", [this] { store->set_user_key("b@example.com"); }, true},
      {"a time zone whose day starts at another instant",
       [this] { clock->set_time_zone("Asia/Tokyo"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_history();
    clock->set_time_zone("UTC");
    store->set_user_key("a@example.com");
    set_now(kNow);
    for (const auto& row : rows) add_history(row);
    const HistoryStats first = totals();
    c.change();
    all_time_reads = 0;
    const HistoryStats again = totals();
    EXPECT_EQ(again, fresh_totals());
    EXPECT_EQ(all_time_reads, c.read_again ? 1 : 0);
    if (!c.read_again) {
      EXPECT_EQ(again, first);
    }
  }
}

TEST_F(MemoTest, ARowCommittedWhileTheTotalsAreReadIsInTheNextAnswer) {
  set_now(kNow);
  add_history({.timestamp = kNow - 60, .word_count = 3});
  // Another connection commits a row while the read is under way, once it has begun reading
  // the all-time totals (SQLite calls the progress handler between the read's steps).
  bool written = false;
  auto writer = sorv_lib::db::Connection::open(db_path(), 5000);
  ASSERT_TRUE(writer);
  all_time_reads = 0;
  struct Hook {
    bool* written;
    const int* reads_begun;
    sorv_lib::db::Connection* writer;
  } hook{&written, &all_time_reads, &*writer};
  store->with_connection([&](sorv_lib::db::Connection& conn) {
    sqlite3_progress_handler(
        conn.raw(), 1,
        [](void* data) {
          auto* h = static_cast<Hook*>(data);
          if (*h->reads_begun > 0 && !*h->written) {
            *h->written = true;
            EXPECT_TRUE(h->writer->execute_batch(
                "INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, "
                "app_context, duration_ms, word_count, user_key) VALUES (1760000000, '', '', '', "
                "'', 4000, 5, 'a@example.com')"));
          }
          return 0;
        },
        &hook);
  });
  totals();
  store->with_connection([](sorv_lib::db::Connection& conn) {
    sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr);
  });
  ASSERT_TRUE(written);
  const HistoryStats after = totals();
  EXPECT_EQ(after.total_count, 2);
  EXPECT_EQ(after.total_words, 8);
  EXPECT_EQ(after, fresh_totals());
}

TEST_F(MemoTest, ARowWrittenWhileAnEarlierReadRunsOnAnotherThreadIsInTheNextAnswer) {
  // Start-up reads the totals on the runtime while a take may write its row: whichever comes
  // first, the page's read afterwards holds the row.
  set_now(kNow);
  for (int i = 0; i < 200; ++i) add_history({.timestamp = kNow - i * 600, .word_count = 2});
  std::thread early([this] { (void)sorv_lib::history_totals(*store); });
  add_history({.timestamp = kNow, .word_count = 1000});
  early.join();
  const HistoryStats after = totals();
  EXPECT_EQ(after.total_words, 1400);
  EXPECT_EQ(after.total_count, 201);
  EXPECT_EQ(after, fresh_totals());
}
