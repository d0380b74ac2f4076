// The sign-in start on the event loop (port probes, the callback server, the thread, a URL
// launcher double) and one push of large dictionary and snippet lists to a loopback backend.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "cloud/cloud.h"
#include "cloud/signin.h"
#include "cloud/vocab_sync.h"
#include "platform/memory/fake_clock.h"
#include "settings/settings.h"
#include "store/history_store.h"
#include "store/queries.h"

namespace {

using namespace sorv_lib;
namespace fs = std::filesystem;

// The 95th percentile of the timings, in milliseconds.
double p95_ms(std::vector<double> ms) {
  // An empty run gives 0 rather than indexing an empty vector.
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  // The index is rounded down with no interpolation. For example, 200 timings give index
  // floor(0.95 × 199) = 189, the 190th smallest.
  return ms[static_cast<std::size_t>(0.95 * static_cast<double>(ms.size() - 1))];
}

// Times each start_signin call by the steady clock and keeps every time in milliseconds, so the
// p95 counter comes from these samples rather than from the library's mean.
void BM_StartSignin(benchmark::State& state) {
  cloud::CloudServices services;
  services.runtime = std::make_shared<Runtime>(2, 2);
  services.clock = std::make_shared<platform::FakeClock>();
  services.settings = std::make_shared<SettingsHolder>(nullptr, "", default_settings());
  // The URL launcher double reports success and opens nothing, so no browser is started.
  services.open_url = [](const std::string&) -> Result<void> { return {}; };
  services.web_origin = "https://web.example";
  auto features = std::make_shared<cloud::Cloud>(services);
  std::vector<double> timings;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto started = cloud::start_signin(*features, cloud::SigninPage::Signin, std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    // A failed start marks the run skipped, but its time is still pushed below.
    if (!started) state.SkipWithError(fmt_app_error(started.error()).c_str());
    timings.push_back(std::chrono::duration<double, std::milli>(took).count());
    state.PauseTiming();
    // Paused so that each iteration measures only the start.
    cloud::cancel_signin(*features);  // the attempt's thread ends and frees its port
    state.ResumeTiming();
  }
  state.counters["p95_ms"] = p95_ms(timings);
  // The Cloud is released while the shared runtime still runs, and the runtime is shut down after
  // it.
  features.reset();
  services.runtime->shutdown();
}
// A fixed 200 iterations gives the p95 200 samples.
BENCHMARK(BM_StartSignin)->Iterations(200)->Unit(benchmark::kMillisecond);

// A backend on loopback that takes every PUT and answers 200.
class LoopbackBackend {
 public:
  LoopbackBackend() {
    // The ".*" pattern matches any path, so every PUT gets the same body.
    server_.Put(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackBackend() {
    // stop comes before join so that the listening thread returns. Without it, join would wait
    // forever.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Fills a fresh store with 5,000 dictionary rows and 5,000 snippets. It then times each vocab_push
// to the loopback backend.
void BM_PushLargeLists(benchmark::State& state) {
  // The process id in the name keeps runs in separate directories.
  const fs::path dir =
      fs::temp_directory_path() / ("sorv-cloud-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    auto clock = std::make_shared<platform::FakeClock>();
    auto store = open_history_store(dir, clock);
    if (!store) {
      state.SkipWithError(fmt_app_error(store.error()).c_str());
      return;
    }
    (*store)->set_user_key("bench@example.com");
    (*store)->with_connection([](db::Connection& conn) { return conn.execute_batch("BEGIN"); });
    // These inserts sit between the BEGIN and COMMIT batches, so all 10,000 commit together. Their
    // results are discarded.
    for (int i = 0; i < 5000; ++i) {
      (void)insert_dictionary_row(**store, "term " + std::to_string(i),
                                  "Replacement " + std::to_string(i));
      (void)insert_snippet_row(**store, "trigger " + std::to_string(i),
                               "An expansion of a few words, number " + std::to_string(i));
    }
    (*store)->with_connection([](db::Connection& conn) { return conn.execute_batch("COMMIT"); });
    LoopbackBackend backend;
    std::vector<double> timings;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      // Every iteration pushes the same lists from the same store to the same URL.
      auto pushed = cloud::vocab_push(backend.url(), "bench-token", **store);
      timings.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (!pushed) state.SkipWithError(fmt_app_error(pushed.error()).c_str());
    }
    state.counters["p95_ms"] = p95_ms(timings);
  }
  // The store and the backend have gone out of scope at the block's end, before the directory is
  // removed.
  fs::remove_all(dir);
}
BENCHMARK(BM_PushLargeLists)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
