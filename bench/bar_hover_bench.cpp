// One check of the bar's hover hint through the real GTK shell, as each crossing of a pill or
// change of the bars brings one, with two bars shown (one per monitor): every bar's frame in one
// read (a trip to the GTK loop only after a bar changed) and each bar's pointer zone.
// The process CPU time per check (worker and loop thread together) bounds the loop time from
// above; the wall time adds the waits for the loop on a busy machine.
//
// Needs an X display with two RandR monitors; bench/bar_hover.sh makes one and runs this.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/startup.h"
#include "dictation/bar.h"
#include "dictation/bar_hover.h"
#include "platform/app_shell.h"
#include "platform/clock.h"
#include "settings/settings.h"

namespace {

using namespace sorv_lib;

std::shared_ptr<dictation::PillHover> g_hover;

constexpr const char* kPage = "<!doctype html><html><body></body></html>";

void BM_HoverCheckTwoBars(benchmark::State& state) {
  for (auto _ : state) g_hover->check();
}
// CPU is the whole process's (the loop thread included): the loop time is below it.
BENCHMARK(BM_HoverCheckTwoBars)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

platform::ShellConfig bench_config() {
  platform::ShellConfig config;
  config.identifier = "app.sorv.barbench";
  config.product_name = "Sorvanel";
  platform::WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Bar bench";
  platform::WindowSpec bar = bar_window_spec();  // the program's own bar, over a blank page
  bar.page = "index.html";
  config.windows = {main, bar};
  config.assets = [](const std::string& path) -> std::optional<platform::PageAsset> {
    if (path != "/index.html") return std::nullopt;
    return platform::PageAsset{kPage, "text/html", {}};
  };
  config.on_command = [](platform::AppShell&, const std::string&, const std::string&,
                         const nlohmann::json&, platform::PageReply reply) { reply(true, "null"); };
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bar_hover_bench: needs an X display (run bench/bar_hover.sh)\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  auto config = bench_config();
  const platform::WindowSpec bar_spec = config.windows[1];
  config.on_setup = [bar_spec](platform::AppShell& shell) -> Result<void> {
    std::thread([&shell, bar_spec] {
      dictation::BarContext context;
      // The shell lives as long as the process: a non-owning handle is enough here.
      context.shell = std::shared_ptr<platform::AppShell>(&shell, [](platform::AppShell*) {});
      context.settings = [] {
        Settings settings = default_settings();
        settings.idle_bar_visible = true;
        return std::optional<Settings>(settings);
      };
      context.recording = [] { return false; };
      context.ui_language = [] { return std::string("en"); };
      context.clock = platform::make_system_clock();
      context.spec = bar_spec;
      auto bar = std::make_shared<dictation::Bar>(std::move(context));
      if (auto shown = bar->show_bar(); !shown) {
        std::fprintf(stderr, "bar_hover_bench: show_bar failed\n");
        shell.request_exit(3);
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the window manager maps them
      int bars = 0;
      for (const auto& label : shell.window_labels()) bars += label.starts_with("sorv-bar");
      std::printf("bars shown: %d\n", bars);
      g_hover =
          std::make_shared<dictation::PillHover>(bar, [](std::function<void()> job) { job(); });
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      g_hover.reset();
      shell.request_exit(0);
    }).detach();
    return {};
  };
  auto built = platform::build_desktop_shell(std::move(config));
  if (!built) {
    std::fprintf(stderr, "bar_hover_bench: no shell\n");
    return 1;
  }
  (*built)->run_loop();
}
