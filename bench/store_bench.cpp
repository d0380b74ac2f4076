// The local store on a history of 100,000 dictations of one account (a few hundred bytes of
// text each): the statistics with and without the index that covers their columns, a
// history page, the claim of unowned rows, and one history insert with its commit.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "history_rows.h"
#include "platform/clock.h"
#include "store/history_store.h"
#include "store/queries.h"
#include "store/stats.h"

namespace {

namespace fs = std::filesystem;
using sorv_lib::HistoryStore;

// The history is generated once, on the first call to histories(), before any timed loop, and
// every benchmark below then reads or writes those same rows.
constexpr int kRows = 100'000;
using sorv_bench::check;
using sorv_bench::kInsertHistorySql;

// Two copies of one generated history: one as opened (with every index), one without the
// statistics index, for the before/after comparison.
class Histories {
 public:
  // The indexed copy is generated first and its database file copied, so both stores hold
  // identical rows and differ only by the index dropped below. Throws runtime_error when the
  // temporary folder or a store cannot be made.
  Histories() {
    char tmpl[] = "/tmp/sorv-store-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(root_ / "indexed");
    fs::create_directories(root_ / "plain");
    generate(root_ / "indexed");
    fs::copy_file(root_ / "indexed" / "sorv.sqlite", root_ / "plain" / "sorv.sqlite");
    indexed = open(root_ / "indexed");
    plain = open(root_ / "plain");
    plain->with_connection([](sorv_lib::db::Connection& conn) {
      // Only plain loses the statistics index, giving the before side of each covering_index
      // comparison.
      check(conn.execute_batch("DROP INDEX idx_transcriptions_user_totals"));
    });
  }
  ~Histories() {
    // The stores are released before their folder is removed, and a failed removal is only
    // recorded in ec rather than thrown from the destructor.
    indexed.reset();
    plain.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::shared_ptr<HistoryStore> indexed;
  std::shared_ptr<HistoryStore> plain;

 private:
  static std::shared_ptr<HistoryStore> open(const fs::path& dir) {
    auto store = sorv_lib::open_history_store(dir, sorv_lib::platform::make_system_clock());
    if (!store) throw std::runtime_error(sorv_lib::fmt_app_error(store.error()));
    (*store)->set_user_key("someone@example.com");
    return *store;
  }

  static void generate(const fs::path& dir) {
    auto store = open(dir);
    sorv_bench::fill_history(*store, kRows, "someone@example.com");
  }

  fs::path root_;
};

Histories& histories() {
  // As a function-local static, the 100,000-row generation runs once and is shared by every
  // benchmark that calls this.
  static Histories h;
  return h;
}

void BM_HistoryTotals(benchmark::State& state) {
  // range(0) chooses the store: 1 selects indexed and 0 selects plain, matching the covering_index
  // argument.
  auto& store = state.range(0) ? *histories().indexed : *histories().plain;
  for (auto _ : state) {
    auto stats = sorv_lib::history_totals(store);
    if (!stats) state.SkipWithError(sorv_lib::fmt_app_error(stats.error()).c_str());
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_HistoryTotals)
    ->ArgName("covering_index")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_HistoryPage(benchmark::State& state) {
  auto& store = *histories().indexed;
  for (auto _ : state) {
    auto page = sorv_lib::recent_history_page(store, 50, state.range(0));
    // Both offsets, 0 and 5000, lie well inside 100,000 rows, so any page shorter than 50 rows is
    // reported as an error.
    if (!page || page->size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPage)->ArgName("offset")->Arg(0)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The statistics index costs writes a little; these two show how much.
void BM_BackfillAllRows(benchmark::State& state) {
  auto& store = state.range(0) ? *histories().indexed : *histories().plain;
  for (auto _ : state) {
    // Clearing user_key on every row is kept out of the timing, so only the backfill that claims
    // all rows back is measured.
    state.PauseTiming();
    store.with_connection([](sorv_lib::db::Connection& conn) {
      check(conn.execute_batch("UPDATE transcriptions SET user_key = NULL"));
    });
    state.ResumeTiming();
    check(store.backfill_user_key("Someone@Example.com"));
  }
}
BENCHMARK(BM_BackfillAllRows)
    ->ArgName("covering_index")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_InsertHistoryRowWithCommit(benchmark::State& state) {
  auto& store = state.range(0) ? *histories().indexed : *histories().plain;
  std::mt19937 rng(7);
  const std::string text = sorv_bench::sentence(rng, 200);
  // The key is read once, outside the loop, so each iteration times only the insert and its
  // commit.
  const auto key = store.read_user_key();
  for (auto _ : state) {
    int64_t id = store.with_connection([&](sorv_lib::db::Connection& conn) -> int64_t {
      // The cached statement is reused across iterations, so the timed work is binding and running
      // it rather than preparing it.
      auto st = conn.cached(kInsertHistorySql);
      check(st->bind_all(store.now_unix_seconds(), text, text, "en", "Editor", 3000, 2500, 30, key)
                .run());
      return conn.last_insert_rowid();
    });
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_InsertHistoryRowWithCommit)
    ->ArgName("covering_index")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
