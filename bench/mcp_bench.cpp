// The MCP server mode on a 100,000-row history: time and peak memory from process start to the
// initialize answer, side by side with a minimal server made with the official TypeScript SDK
// (the ratio is the figure), and with the session file protected by a real keyring; `set-key`
// beside libsecret's own command; and search_dictations with a query (p50 and p95 reported as
// counters).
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

#include "auth/session_store.h"
#include "mcp/tools.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "store/db.h"
#include "store/history_store.h"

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

// A copy of data_dir() whose session file is in the protected form, its key in the keyring of
// the session bus this benchmark runs on; empty when there is no usable keyring.
const fs::path& keyring_data_dir() {
  static const fs::path dir = []() -> fs::path {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return {};
    fs::path d = fs::temp_directory_path() / fmt::format("sorv-mcp-bench-keyring-{}", ::getpid());
    fs::create_directories(d);
    fs::copy_file(data_dir() / "sorv.sqlite", d / "sorv.sqlite",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(data_dir() / "session.json", d / "session.json",
                  fs::copy_options::overwrite_existing);
    auto platform = sorv_lib::platform::make_linux_platform();
    sorv_lib::SessionStore(platform.files, platform.protector).load(d);  // writes it protected
    std::ifstream file(d / "session.json", std::ios::binary);
    char magic[4] = {};
    file.read(magic, sizeof magic);
    if (std::string(magic, sizeof magic) != std::string("\x01SVS", 4)) return {};
    return d;
  }();
  return dir;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}

// One process started with a request on its standard input.
struct Started {
  bool answered = false;  // a line came back on standard output
  std::string answer;     // that line
  double ms = 0;          // from the start to the line (or to the exit: until_exit)
  double peak_mib = 0;    // the process's peak resident memory when the line came
  int exit_code = -1;
};

// The process's own peak resident memory (VmHWM). Read while it runs: the exit status's
// maximum also counts the memory of the process that started it.
double peak_mib_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Starts argv[0] with `env`, writes `request` to its standard input and times it until its
// first output line (until_exit: until it ends). Standard input stays open until then, so the
// process is still running when its peak memory is read.
Started start_and_ask(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& request, bool until_exit = false, size_t lines = 1) {
  std::vector<std::string> arg_text = args, env_text = env;
  std::vector<char*> argv, envp;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Started run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  (void)!::write(in[1], request.data(), request.size());
  if (until_exit) ::close(in[1]);
  char buf[4096];
  while (static_cast<size_t>(std::count(run.answer.begin(), run.answer.end(), '\n')) < lines ||
         until_exit) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.answer.append(buf, static_cast<size_t>(n));
  }
  if (!until_exit) {
    run.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.peak_mib = peak_mib_of(pid);
    ::close(in[1]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (until_exit) {
    run.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(out[0]);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.answered = run.answer.find('\n') != std::string::npos;
  return run;
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

// Start to the initialize answer: `sorvanel mcp` on the 100,000-row history, and side by side
// (A B C A B C ...) the same request to a minimal server made with the official TypeScript SDK
// on Node and to `cat`, which answers with the request itself: the floor for any process that
// reads a line and writes one. Counters: each one's p50 and p95, the medians of the
// run-by-run ratios, and each one's median peak memory.
void BM_StartToInitializeAnswer(benchmark::State& state) {
  const fs::path dir = data_dir();
  const std::vector<std::string> env = {"SORV_MCP_DATA_DIR=" + dir.string(), "SORV_MCP_LOG=off",
                                        "HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
  const std::string node_modules = std::string(SORV_SOURCE_DIR) + "/tests/node/node_modules";
  const std::vector<std::string> node_env = {"SORV_NODE_MODULES=" + node_modules,
                                             "HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
  const std::vector<std::string> node_args = {
      "node", std::string(SORV_SOURCE_DIR) + "/bench/node/minimal_mcp_server.mjs"};
  if (!fs::exists(node_modules + "/@modelcontextprotocol/sdk")) {
    state.SkipWithError("the Node tests' packages are not installed (npm ci in tests/node)");
    return;
  }
  std::vector<double> ms, node_ms, ratio, peak, node_peak, cat_ms, cat_ratio;
  for (auto _ : state) {
    auto ours = start_and_ask({SORV_BINARY, "mcp"}, env, kInitialize);
    auto sdk = start_and_ask(node_args, node_env, kInitialize);
    auto cat = start_and_ask({"cat"}, {"PATH=/usr/bin:/bin"}, kInitialize);
    if (ours.answer.find("\"protocolVersion\"") == std::string::npos ||
        sdk.answer.find("\"protocolVersion\"") == std::string::npos) {
      state.SkipWithError("no initialize answer");
      break;
    }
    ms.push_back(ours.ms);
    node_ms.push_back(sdk.ms);
    ratio.push_back(ours.ms / sdk.ms);
    cat_ms.push_back(cat.ms);
    cat_ratio.push_back(ours.ms / cat.ms);
    peak.push_back(ours.peak_mib);
    node_peak.push_back(sdk.peak_mib);
    state.SetIterationTime(ours.ms / 1000.0);
  }
  report_percentiles(state, ms);
  state.counters["node_sdk_p50_ms"] = percentile(node_ms, 0.50);
  state.counters["node_sdk_p95_ms"] = percentile(node_ms, 0.95);
  state.counters["ratio_p50"] = percentile(ratio, 0.50);
  state.counters["cat_p50_ms"] = percentile(cat_ms, 0.50);
  state.counters["cat_ratio_p50"] = percentile(cat_ratio, 0.50);
  state.counters["peak_mib"] = percentile(peak, 0.50);
  state.counters["node_sdk_peak_mib"] = percentile(node_peak, 0.50);
}
BENCHMARK(BM_StartToInitializeAnswer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// The same start as the user's desktop leaves it: the session file protected, its key in the
// keyring. Run inside scripts/with-desktop.sh (a session bus with an unlocked keyring); elsewhere
// it reports an error and is skipped. Side by side with `cat`.
void BM_StartToInitializeWithKeyring(benchmark::State& state) {
  const fs::path dir = keyring_data_dir();
  if (dir.empty()) {
    state.SkipWithError("no unlocked keyring on a session bus (run inside with-desktop.sh)");
    return;
  }
  std::vector<std::string> env = {"SORV_MCP_DATA_DIR=" + dir.string(), "SORV_MCP_LOG=off",
                                  "HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<double> ms, cat_ms, cat_ratio, peak;
  for (auto _ : state) {
    auto ours = start_and_ask({SORV_BINARY, "mcp"}, env, kInitialize);
    auto cat = start_and_ask({"cat"}, {"PATH=/usr/bin:/bin"}, kInitialize);
    if (ours.answer.find(kAccount) == std::string::npos) {
      state.SkipWithError("no initialize answer with the account");
      break;
    }
    ms.push_back(ours.ms);
    cat_ms.push_back(cat.ms);
    cat_ratio.push_back(ours.ms / cat.ms);
    peak.push_back(ours.peak_mib);
    state.SetIterationTime(ours.ms / 1000.0);
  }
  report_percentiles(state, ms);
  state.counters["cat_p50_ms"] = percentile(cat_ms, 0.50);
  state.counters["cat_ratio_p50"] = percentile(cat_ratio, 0.50);
  state.counters["peak_mib"] = percentile(peak, 0.50);
}
BENCHMARK(BM_StartToInitializeWithKeyring)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// Peak memory of a whole short session on the 100,000-row history: initialize, tools/list and
// one search_dictations with a query, read when the third answer has come. Beside it the SDK
// server's peak after initialize and tools/list (it has no such tool).
void BM_SessionPeakMemory(benchmark::State& state) {
  const fs::path dir = data_dir();
  const std::vector<std::string> env = {"SORV_MCP_DATA_DIR=" + dir.string(), "SORV_MCP_LOG=off",
                                        "HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
  const std::string node_modules = std::string(SORV_SOURCE_DIR) + "/tests/node/node_modules";
  const std::vector<std::string> node_env = {"SORV_NODE_MODULES=" + node_modules,
                                             "HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
  const std::vector<std::string> node_args = {
      "node", std::string(SORV_SOURCE_DIR) + "/bench/node/minimal_mcp_server.mjs"};
  const std::string handshake = kInitialize +
                                R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                                R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n";
  const std::string session =
      handshake +
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_dictations","arguments":{"query":"budget","limit":20}}})" +
      "\n";
  std::vector<double> peak, node_peak, ms;
  for (auto _ : state) {
    auto ours = start_and_ask({SORV_BINARY, "mcp"}, env, session, false, 3);
    if (ours.answer.find(R"("id":3,"result")") == std::string::npos) {
      state.SkipWithError("no search_dictations answer");
      break;
    }
    peak.push_back(ours.peak_mib);
    ms.push_back(ours.ms);
    if (fs::exists(node_modules + "/@modelcontextprotocol/sdk")) {
      node_peak.push_back(start_and_ask(node_args, node_env, handshake, false, 2).peak_mib);
    }
    state.SetIterationTime(ours.ms / 1000.0);
  }
  report_percentiles(state, ms);
  state.counters["peak_mib"] = percentile(peak, 0.50);
  state.counters["peak_mib_max"] = percentile(peak, 1.0);
  state.counters["node_sdk_peak_mib"] = percentile(node_peak, 0.50);
}
BENCHMARK(BM_SessionPeakMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// `sorvanel set-key` from start to exit, side by side with libsecret's own command storing a
// secret in the same keyring (`secret-tool store`). Meaningful inside a desktop session with
// a keyring (scripts/with-desktop.sh); elsewhere both fail fast and "stored" is 0.
void BM_SetKeyVsSecretTool(benchmark::State& state) {
  std::vector<std::string> env;
  for (const char* name : {"HOME", "PATH", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                           "XDG_DATA_HOME", "DISPLAY"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<double> ms, tool_ms, ratio;
  bool stored = true;
  for (auto _ : state) {
    auto ours = start_and_ask({SORV_BINARY, "set-key", "openai", "sk-bench-0123456789abcdef"}, env,
                              "", true);
    auto tool = start_and_ask(
        {"secret-tool", "store", "--label=bench", "service", "sorv-bench", "account", "bench"}, env,
        "sk-bench-0123456789abcdef", true);
    stored = stored && ours.exit_code == 0 && tool.exit_code == 0;
    ms.push_back(ours.ms);
    tool_ms.push_back(tool.ms);
    ratio.push_back(ours.ms / tool.ms);
    state.SetIterationTime(ours.ms / 1000.0);
  }
  report_percentiles(state, ms);
  state.counters["secret_tool_p50_ms"] = percentile(tool_ms, 0.50);
  state.counters["ratio_p50"] = percentile(ratio, 0.50);
  state.counters["stored"] = stored ? 1 : 0;
}
BENCHMARK(BM_SetKeyVsSecretTool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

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
