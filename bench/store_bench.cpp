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

#include "platform/clock.h"
#include "store/history_store.h"
#include "store/queries.h"
#include "store/stats.h"

namespace {

namespace fs = std::filesystem;
using sorv_lib::HistoryStore;

constexpr int kRows = 100'000;
constexpr const char* kInsertSql =
    "INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, app_context, "
    "duration_ms, speech_ms, word_count, user_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

std::string sentence(std::mt19937& rng, size_t bytes) {
  static const char* const words[] = {"meeting", "tomorrow", "please", "send", "the",  "report",
                                      "about",   "budget",   "review", "and",  "call", "back"};
  std::string out;
  while (out.size() < bytes) {
    out += words[rng() % std::size(words)];
    out += ' ';
  }
  return out;
}

void check(const sorv_lib::Result<void>& r) {
  if (!r) throw std::runtime_error(sorv_lib::fmt_app_error(r.error()));
}

// Two copies of one generated history: one as opened (with every index), one without the
// statistics index, for the before/after comparison.
class Histories {
 public:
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
      check(conn.execute_batch("DROP INDEX idx_transcriptions_user_totals"));
    });
  }
  ~Histories() {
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
    std::mt19937 rng(42);
    const int64_t now = store->now_unix_seconds();
    store->with_connection([&](sorv_lib::db::Connection& conn) {
      check(conn.execute_batch("BEGIN"));
      for (int i = 0; i < kRows; ++i) {
        auto st = conn.cached(kInsertSql);
        if (!st) throw std::runtime_error("prepare failed");
        std::string raw = sentence(rng, 120 + rng() % 120);
        std::string polished = sentence(rng, 120 + rng() % 120);
        // Spread over two years, denser recently, so every window has rows.
        int64_t age = static_cast<int64_t>(rng() % (730 * 86400)) * (i % 4 + 1) / 4;
        int64_t duration = 1000 + rng() % 20000;
        st->bind_all(now - age, raw, polished, "en", "Editor - notes.txt", duration,
                     (i % 10 == 0) ? 0 : duration * 3 / 4, 10 + rng() % 40, "someone@example.com");
        check(st->run());
      }
      check(conn.execute_batch("COMMIT"));
    });
  }

  fs::path root_;
};

Histories& histories() {
  static Histories h;
  return h;
}

void BM_HistoryTotals(benchmark::State& state) {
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
    if (!page || page->size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPage)->ArgName("offset")->Arg(0)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The statistics index costs writes a little; these two show how much.
void BM_BackfillAllRows(benchmark::State& state) {
  auto& store = state.range(0) ? *histories().indexed : *histories().plain;
  for (auto _ : state) {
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
  const std::string text = sentence(rng, 200);
  const auto key = store.read_user_key();
  for (auto _ : state) {
    int64_t id = store.with_connection([&](sorv_lib::db::Connection& conn) -> int64_t {
      auto st = conn.cached(kInsertSql);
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
