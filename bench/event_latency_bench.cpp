// How long an event from the core takes to reach the pages, through the real GTK shell with the
// program's two kinds of window (the main window and a bar): the core sends one event every
// 33 ms to every page, as the level meter does during a take, and each page notes when it got
// it. Printed per window: the median, 95th percentile and worst delay, against one display
// frame (16.7 ms at 60 Hz), the delay below which nobody can see a difference.
//
// Needs an X display: scripts/with-desktop.sh build/release/bench/event_latency_bench
// SORV_BENCH_EVENTS sets the number of events (default 600, 20 s); SORV_BENCH_IDLE_S keeps the
// pages idle that long first (default 0), as between two takes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_shell.h"

namespace {

using namespace sorv_lib;

// Each page keeps the delay of every "sorv:ping" (sent at the wall-clock time in its payload)
// and sends them all back when "sorv:report" comes.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
const post = (cmd, args) => fetch('ipc://localhost/invoke',
  {method: 'POST', body: JSON.stringify({cmd, args, label: 'x'})});
const seen = [];
window.__sorvShell = { event(name, payload) {
  if (name === 'sorv:ping') seen.push(performance.timeOrigin + performance.now() - payload);
  else if (name === 'sorv:report') post('report', {seen});
} };
post('ready', {});
</script></body></html>)";

constexpr double kFrameMs = 1000.0 / 60.0;

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print(const std::map<std::string, std::vector<double>>& delays, int events) {
  std::printf("event delay, core to page, one event every 33 ms (%d events)\n", events);
  std::printf("%-10s %8s %8s %8s %8s %10s\n", "window", "got", "p50 ms", "p95 ms", "max ms",
              "p95/frame");
  for (const auto& [window, d] : delays) {
    const double p95 = percentile(d, 0.95);
    std::printf("%-10s %8zu %8.2f %8.2f %8.2f %10.2f\n", window.c_str(), d.size(),
                percentile(d, 0.5), p95, d.empty() ? 0 : *std::max_element(d.begin(), d.end()),
                p95 / kFrameMs);
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "event_latency_bench: needs an X display (scripts/with-desktop.sh)\n");
    return 2;
  }
  const char* count_env = std::getenv("SORV_BENCH_EVENTS");
  const int events = count_env ? std::atoi(count_env) : 600;
  const char* idle_env = std::getenv("SORV_BENCH_IDLE_S");
  const int idle_s = idle_env ? std::atoi(idle_env) : 0;

  platform::ShellConfig config;
  config.identifier = "app.sorv.eventbench";
  config.product_name = "Sorvanel";
  platform::WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Event bench";
  platform::WindowSpec bar;
  bar.label = "sorv-bar";
  bar.page = "index.html";
  bar.title = "Event bench bar";
  bar.focus = false;
  bar.transparent = true;
  bar.width = 320;
  bar.height = 90;
  config.windows = {main, bar};
  config.assets = [](const std::string& path) -> std::optional<platform::PageAsset> {
    if (path != "/index.html") return std::nullopt;
    return platform::PageAsset{kPage, "text/html", {}};
  };
  std::mutex mutex;
  int ready = 0;
  std::map<std::string, std::vector<double>> delays;
  config.on_command = [&](platform::AppShell& shell, const std::string& window,
                          const std::string& cmd, const nlohmann::json& args,
                          platform::PageReply reply) {
    reply(true, "null");
    std::lock_guard lock(mutex);
    if (cmd == "ready" && ++ready == 2) {
      std::thread([&shell, events, idle_s] {
        std::this_thread::sleep_for(std::chrono::seconds(idle_s));
        for (int i = 0; i < events; ++i) {
          shell.emit_all("sorv:ping", now_ms());
          std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        shell.emit_all("sorv:report", nullptr);
      }).detach();
    } else if (cmd == "report") {
      delays[window] = args["seen"].get<std::vector<double>>();
      if (delays.size() == 2) {
        print(delays, events);
        shell.request_exit(0);
      }
    }
  };
  auto built = platform::build_desktop_shell(std::move(config));
  if (!built) {
    std::fprintf(stderr, "event_latency_bench: no shell\n");
    return 1;
  }
  (*built)->run_loop();
}
