// The MCP server mode on a 100,000-row history: time from process start to the initialize
// answer, and search_dictations with a query (p50 and p95 reported as counters).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "mcp/tools.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "store/db.h"
#include "store/history_store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using sorv_lib::mcp::ojson;

constexpr int kRows = 100000;
constexpr const char* kAccount = "bench@example.com";

// A data folder with a session, and a history of kRows rows of this account (plus some of
// another), written once per process.
const fs::path& data_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("sorv-mcp-bench-{}", ::getpid());
    fs::create_directories(d);
    std::ofstream(d / "session.json")
        << R"({"access":"token","refresh":null,"password":null,"email":")" << kAccount
        << R"(","accounts":[]})";
    auto platform = sorv_lib::platform::make_linux_platform();
    auto store = sorv_lib::open_history_store(d, platform.clock);
    if (!store) std::abort();
    (*store)->with_connection([](sorv_lib::db::Connection& conn) {
      (void)conn.execute_batch("BEGIN");
      static const char* kWords[] = {"budget",   "meeting", "invoice", "lunch",  "report",
                                     "deadline", "review",  "design",  "travel", "launch"};
      auto stmt = conn.prepare(
          "INSERT INTO transcriptions (timestamp, raw_text, polished_text, language, app_context, "
          "duration_ms, speech_ms, word_count, user_key) VALUES (?1, ?2, ?3, ?4, ?5, 4000, 3000, "
          "12, ?6)");
      for (int i = 0; i < kRows + kRows / 10; ++i) {
        const std::string text =
            fmt::format("Note {} about the {} and the {} for the team, with a few more words", i,
                        kWords[i % 10], kWords[(i / 10) % 10]);
        stmt->bind(1, int64_t{1700000000} + i * 60)
            .bind(2, text)
            .bind(3, text)
            .bind(4, i % 7 == 0 ? "spanish" : "english")
            .bind(5, i % 3 == 0 ? "Slack - general" : "Mail")
            .bind(6, i < kRows ? kAccount : "other@example.com");
        (void)stmt->run();
        sqlite3_reset(stmt->raw());
      }
      (void)conn.execute_batch("COMMIT");
    });
    return d;
  }();
  return dir;
}

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) {
    return ms[static_cast<size_t>(p * static_cast<double>(ms.size() - 1))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

// Starts `sorvanel mcp`, sends initialize and waits for the answer line.
void BM_StartToInitializeAnswer(benchmark::State& state) {
  const fs::path dir = data_dir();
  const std::string env_dir = "SORV_MCP_DATA_DIR=" + dir.string();
  std::vector<std::string> env_text = {env_dir, "SORV_MCP_LOG=off", "HOME=" + dir.string()};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  std::vector<double> ms;
  for (auto _ : state) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = SORV_BINARY, arg1[] = "mcp";
    char* argv[] = {arg0, arg1, nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, SORV_BINARY, &actions, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    (void)!::write(in[1], request.data(), request.size());
    std::string answer;
    char buf[4096];
    while (answer.find('\n') == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    const auto end = std::chrono::steady_clock::now();
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    if (answer.find("\"protocolVersion\"") == std::string::npos) {
      state.SkipWithError("no initialize answer");
      break;
    }
    const double elapsed = std::chrono::duration<double, std::milli>(end - start).count();
    ms.push_back(elapsed);
    state.SetIterationTime(elapsed / 1000.0);
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_StartToInitializeAnswer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// search_dictations with a query through the tool table, on the server's own connection.
void BM_SearchDictationsWithQuery(benchmark::State& state) {
  const fs::path dir = data_dir();
  auto conn = sorv_lib::db::Connection::open(dir / "sorv.sqlite", 3000);
  if (!conn) std::abort();
  auto platform = sorv_lib::platform::make_linux_platform();
  auto store = std::make_shared<sorv_lib::HistoryStore>(std::move(*conn), platform.clock);
  store->set_user_key(kAccount);
  auto handler = sorv_lib::mcp::build_tool_router(store, dir / "settings.json", kAccount);
  const char* queries[] = {"budget", "invoice", "launch", "nothing-matches-this"};
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    ojson params{{"name", "search_dictations"},
                 {"arguments", {{"query", queries[i++ % 4]}, {"limit", state.range(0)}}}};
    const auto start = std::chrono::steady_clock::now();
    auto result = sorv_lib::mcp::call_tool(handler, params);
    const auto end = std::chrono::steady_clock::now();
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
    const double elapsed = std::chrono::duration<double, std::milli>(end - start).count();
    ms.push_back(elapsed);
    state.SetIterationTime(elapsed / 1000.0);
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_SearchDictationsWithQuery)
    ->Arg(20)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

}  // namespace
