// The page commands the home view and the page updater call, through the dispatcher on the
// calling thread as the event loop runs them, over a history of 100,000 dictations of one
// account: the statistics (unchanged since the last call, and just after a take wrote a row),
// the totals before now, a page of 500 rows, the JSON export of the newest 1,000, and the busy
// check the updater polls. Target: each history command under 50 ms, the busy check in
// microseconds; the statistics after a new row within 1.5x of the shell at the 95th
// percentile. Beside them, the sqlite3 shell runs the same statements on the same file (its
// own ".timer" figures, without process start-up).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "commands/context.h"
#include "commands/dispatch.h"
#include "history_rows.h"
#include "platform/clock.h"
#include "platform/memory/memory_platform.h"
#include "settings/settings.h"
#include "store/history_store.h"
#include "store/queries.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kRows = 100'000;
constexpr const char* kKey = "someone@example.com";

class History {
 public:
  History() {
    char tmpl[] = "/tmp/sorv-commands-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    auto clock = sorv_lib::platform::make_system_clock();
    auto store = sorv_lib::open_history_store(root_, clock);
    if (!store) throw std::runtime_error(sorv_lib::fmt_app_error(store.error()));
    (*store)->set_user_key(kKey);
    sorv_bench::fill_history(**store, kRows, kKey);

    state = std::make_shared<sorv_lib::commands::CommandContext>();
    state->platform = mem_.platform();
    state->platform.clock = clock;
    state->runtime = std::make_shared<sorv_lib::Runtime>(1, 1);
    state->data_dir = root_;
    state->settings = std::make_shared<sorv_lib::SettingsHolder>(
        state->platform.files, root_ / "settings.json", sorv_lib::default_settings());
    state->store = *store;
    state->telemetry = [](const std::string&, nlohmann::ordered_json) {};
  }
  ~History() {
    state->runtime->shutdown();
    state.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs an at-once command on this thread and answers its JSON text.
  std::string run(const std::string& name, json args = json::object()) {
    std::string out;
    bool ok = false;
    sorv_lib::commands::dispatch_command(state, name, std::move(args),
                                         [&](sorv_lib::commands::CommandAnswer answer) {
                                           ok = answer.ok;
                                           out = std::move(answer.json);
                                         });
    if (!ok) throw std::runtime_error(name + " failed: " + out);
    return out;
  }

  fs::path database() const { return root_ / "sorv.sqlite"; }
  std::shared_ptr<sorv_lib::commands::CommandContext> state;

 private:
  fs::path root_;
  sorv_lib::platform::MemoryPlatform mem_;
};

History& history() {
  static History h;
  return h;
}

void BM_Command(benchmark::State& state, const char* name, json args) {
  auto& h = history();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = h.run(name, args);
    bytes = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_Command, get_stats, "get_stats", json::object())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, pre_server_totals_now, "pre_server_totals",
                  json{{"cutoff", 4'000'000'000LL}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, list_history_500, "list_history", json{{"limit", 500}, {"offset", 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Command, export_history_json, "export_history", json{{"format", "json"}})
    ->Unit(benchmark::kMillisecond);

void BM_IsBusy(benchmark::State& state) {
  auto& h = history();
  if (state.range(0)) {
    h.state->take_started.set(std::chrono::steady_clock::now());
  } else {
    h.state->take_started.set(std::nullopt);
  }
  for (auto _ : state) benchmark::DoNotOptimize(h.run("is_busy"));
  h.state->take_started.set(std::nullopt);
}
BENCHMARK(BM_IsBusy)->ArgName("take")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The sqlite3 shell on the same file: the sum of its ".timer" real times for the statements.
void BM_Sqlite3Shell(benchmark::State& state, const char* options, const char* sql) {
  auto& h = history();
  // The shell times statements it reads, not those given on its command line.
  const std::string command =
      fmt::format("printf '%s\\n' \"{}\" | sqlite3 {} -cmd '.timer on' {} 2>&1", sql, options,
                  h.database().string());
  const std::regex timer(R"(Run Time: real ([0-9.]+))");
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("sqlite3 did not start");
      return;
    }
    std::string output;
    char buffer[65536];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    if (::pclose(pipe) != 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
    double seconds = 0;
    for (std::sregex_iterator it(output.begin(), output.end(), timer), end; it != end; ++it) {
      seconds += std::stod((*it)[1]);
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK_CAPTURE(
    BM_Sqlite3Shell, pre_server_totals_now, "",
    "SELECT COALESCE(SUM(word_count), 0), COALESCE(SUM(COALESCE(NULLIF(speech_ms, "
    "0), duration_ms)), 0) FROM transcriptions WHERE user_key = 'someone@example.com' "
    "AND timestamp < 4000000000; SELECT DISTINCT date(timestamp, 'unixepoch', "
    "'localtime') FROM transcriptions WHERE user_key = 'someone@example.com' AND "
    "timestamp < 4000000000;")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_Sqlite3Shell, export_1000_as_json, "-json",
                  "SELECT id, timestamp, raw_text, polished_text, language, app_context, "
                  "duration_ms, speech_ms, word_count, edited_text, edited_status FROM "
                  "transcriptions WHERE user_key = 'someone@example.com' AND deleted_at IS NULL "
                  "ORDER BY timestamp DESC LIMIT 1000")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// What the sqlite3 shell spent on a script of statements: the wall time between two reads of
// SQLite's clock placed around them (whose steps are milliseconds) and the processor time, the
// sum of its ".timer" user and sys figures. Statement work and its own output only, no process
// start.
struct ShellTimes {
  double wall_ms = 0;
  double cpu_ms = 0;
};

std::optional<ShellTimes> shell_times(const std::string& options, const std::string& sql) {
  static constexpr const char* kClock =
      "SELECT 'sorv-clock ' || printf('%.6f', (julianday('now') - 2440587.5) * 86400.0);\n";
  char script[] = "/tmp/sorv-commands-sql-XXXXXX";
  const int fd = ::mkstemp(script);
  if (fd < 0) return std::nullopt;
  const std::string text = std::string(".timer on\n") + kClock + sql + "\n" + kClock;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  std::optional<ShellTimes> times;
  if (written) {
    const std::string command =
        fmt::format("sqlite3 {} {} < {} 2>&1", options, history().database().string(), script);
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      std::string output;
      char buffer[65536];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
      if (::pclose(pipe) == 0) {
        static const std::regex timer(R"(Run Time: real [0-9.]+ user ([0-9.]+) sys ([0-9.]+))");
        static const std::regex clock(R"(sorv-clock ([0-9.]+))");
        ShellTimes t;
        for (std::sregex_iterator it(output.begin(), output.end(), timer), end; it != end; ++it) {
          t.cpu_ms += (std::stod((*it)[1]) + std::stod((*it)[2])) * 1000.0;
        }
        std::vector<double> reads;
        for (std::sregex_iterator it(output.begin(), output.end(), clock), end; it != end; ++it) {
          reads.push_back(std::stod((*it)[1]));
        }
        if (reads.size() == 2) {
          t.wall_ms = (reads[1] - reads[0]) * 1000.0;
          times = t;
        }
      }
    }
  }
  ::unlink(script);
  return times;
}

// The statements a command runs, as SQLite saw them (parameters filled in), in order.
std::string statements_of(const std::string& name, const json& args) {
  auto& h = history();
  std::string sql;
  auto trace = [](unsigned, void* out, void* stmt, void*) -> int {
    if (char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
      *static_cast<std::string*>(out) += std::string(text) + ";\n";
      sqlite3_free(text);
    }
    return 0;
  };
  h.state->store->with_connection([&](sorv_lib::db::Connection& conn) {
    sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_STMT, trace, &sql);
  });
  h.run(name, args);
  h.state->store->with_connection(
      [](sorv_lib::db::Connection& conn) { sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr); });
  return sql;
}

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The command beside the sqlite3 shell running `sql`, pair by pair (`before` untimed, then the
// command, then the shell, for every iteration): the p50 and p95 of each, in wall and in
// processor time, and the ratios of the p95s. The processor times are the steadier figures on
// a loaded machine.
template <typename Before>
void run_beside_shell(benchmark::State& state, const std::string& name, const json& args,
                      const std::string& sql, const char* shell_options, Before before) {
  auto& h = history();
  state.counters["statements"] =
      static_cast<double>(std::count_if(sql.begin(), sql.end(), [](char c) { return c == ';'; }));
  std::vector<double> wall, cpu, shell_wall, shell_cpu;
  for (auto _ : state) {
    before();
    const double cpu_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    auto answer = h.run(name, args);
    const auto end = std::chrono::steady_clock::now();
    const double cpu_end = thread_cpu_ms();
    benchmark::DoNotOptimize(answer);
    const auto theirs = shell_times(shell_options, sql);
    if (!theirs) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    wall.push_back(ms);
    cpu.push_back(cpu_end - cpu_start);
    shell_wall.push_back(theirs->wall_ms);
    shell_cpu.push_back(theirs->cpu_ms);
    state.SetIterationTime(ms / 1000.0);
  }
  auto& c = state.counters;
  c["p50_ms"] = percentile(wall, 0.50);
  c["p95_ms"] = percentile(wall, 0.95);
  c["shell_p50_ms"] = percentile(shell_wall, 0.50);
  c["shell_p95_ms"] = percentile(shell_wall, 0.95);
  c["ratio_p95"] = c["p95_ms"] / c["shell_p95_ms"];
  c["cpu_p95_ms"] = percentile(cpu, 0.95);
  c["shell_cpu_p95_ms"] = percentile(shell_cpu, 0.95);
  c["cpu_ratio_p95"] = c["cpu_p95_ms"] / c["shell_cpu_p95_ms"];
}

void BM_CommandBesideShell(benchmark::State& state, const char* name, json args,
                           const char* shell_options) {
  run_beside_shell(state, name, args, statements_of(name, args), shell_options, [] {});
}
BENCHMARK_CAPTURE(BM_CommandBesideShell, get_stats_unchanged, "get_stats", json::object(), "")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);
BENCHMARK_CAPTURE(BM_CommandBesideShell, export_history_json, "export_history",
                  json{{"format", "json"}}, "-json")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);
BENCHMARK_CAPTURE(BM_CommandBesideShell, export_history_md, "export_history",
                  json{{"format", "md"}}, "-list")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

// The home view's statistics right after a take: the take has just written its row, so the
// call reads the totals afresh. Beside it the shell runs the statements such a call runs (traced
// from one call after a row, before the timed ones).
void BM_StatsAfterNewRowBesideShell(benchmark::State& state) {
  auto& h = history();
  auto add_row = [&] {
    sorv_lib::NewHistoryRow row{.timestamp = h.state->store->now_unix_seconds(),
                                .raw_text = "send the report tomorrow",
                                .polished_text = "Send the report tomorrow.",
                                .language = "en",
                                .app_context = "Editor - notes.txt",
                                .duration_ms = 2400,
                                .speech_ms = 1900,
                                .word_count = 4};
    if (auto id = sorv_lib::insert_history_row(*h.state->store, row); !id) {
      throw std::runtime_error(sorv_lib::fmt_app_error(id.error()));
    }
  };
  add_row();
  const std::string sql = statements_of("get_stats", json::object());
  run_beside_shell(state, "get_stats", json::object(), sql, "", add_row);
}
BENCHMARK(BM_StatsAfterNewRowBesideShell)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

}  // namespace
