// Settings snapshots (taken by every operation that reads a setting, from any thread, so
// they must stay in the microseconds) and the save rule (change, serialise, atomic write).
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "settings/settings.h"
#include "platform/file_system.h"

namespace {

// A record with every text and list filled, as a signed-in user's would be.
sorv_lib::Settings filled_settings() {
  sorv_lib::Settings s = sorv_lib::default_settings();
  s.mic_id = "alsa_input.usb-Generic_USB_Audio_Device-00.analog-stereo";
  s.user_email = "someone.with.a.long.name@example.com";
  s.user_name = "Someone With A Long Name";
  s.autostart_exe_path = "/opt/sorvanel/bin/sorvanel";
  s.term_packs = {"medical_en", "medical_es", "legal_en"};
  s.spoken_languages = {"es", "en"};
  s.voice_commands_off = {"new_line", "new_paragraph"};
  return s;
}

// The held record, its settings file in a fresh temporary folder.
struct BenchState {
  static std::filesystem::path make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorv-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
  }
  ~BenchState() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir = make_dir();
  sorv_lib::SettingsHolder state{sorv_lib::platform::make_local_file_system(),
                                 dir / "settings.json", filled_settings()};
};

void BM_SettingsSnapshot(benchmark::State& bench) {
  static BenchState shared;  // one state for all threads of the run
  for (auto _ : bench) benchmark::DoNotOptimize(sorv_lib::settings_snapshot(shared.state));
}
BENCHMARK(BM_SettingsSnapshot)->ThreadRange(1, 4)->UseRealTime();

void BM_ModifySettings(benchmark::State& bench) {
  BenchState s;
  bool dark = false;
  for (auto _ : bench) {
    dark = !dark;
    auto saved = sorv_lib::modify_settings(s.state, [&](sorv_lib::Settings& settings) {
      settings.theme = dark ? sorv_lib::Theme::Dark : sorv_lib::Theme::Light;
    });
    if (!saved) bench.SkipWithError(saved.error().text().c_str());
  }
}
BENCHMARK(BM_ModifySettings)->Unit(benchmark::kMicrosecond);

void BM_WriteSettingsJson(benchmark::State& bench) {
  const auto settings = filled_settings();
  for (auto _ : bench) benchmark::DoNotOptimize(sorv_lib::write_settings_json(settings));
}
BENCHMARK(BM_WriteSettingsJson);

}  // namespace
