// The page commands the home view and the page updater call, through the dispatcher on the
// calling thread as the event loop runs them, over a history of 100,000 dictations of one
// account: the statistics, the totals before now, a page of 500 rows, the JSON export of the
// newest 1,000, and the busy check the updater polls. Target: each history command under
// 50 ms, the busy check in microseconds. Beside them, the sqlite3 shell runs the same
// statements on the same file (its own ".timer" figures, without process start-up).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "commands/context.h"
#include "commands/dispatch.h"
#include "history_rows.h"
#include "platform/clock.h"
#include "platform/memory/memory_platform.h"
#include "settings/settings.h"
#include "store/history_store.h"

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

}  // namespace
