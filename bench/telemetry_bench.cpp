// telemetry_capture on the caller's thread: it sits on the hotkey and audio paths, so the
// synchronous part (throttles, settings snapshot, token read, body) must take microseconds.
// The network call runs on the blocking pool and is not measured.
#include <benchmark/benchmark.h>

#include "settings/settings.h"
#include "net/telemetry.h"
#include "platform/memory/memory_platform.h"
#include "auth/session.h"
#include "auth/session_store.h"

namespace {

using namespace sorv_lib;

struct Fixture {
  platform::MemoryPlatform mp;
  TelemetrySources sources;
  Telemetry telemetry;

  explicit Fixture(std::optional<std::string> proxy_url) {
    install_session_store(std::make_shared<SessionStore>(mp.files, mp.protector));
    (void)session()->store_access_token(
        "eyJhbGciOiJIUzI1NiJ9."
        "eyJzdWIiOiIwZjhmYWQ1Yi1kOWNiLTQ2OWYtYTE2NS03MDg2NzcyODk1MGUiLCJleHAiOjQwMDAwMDAwMDB9."
        "sig");
    Settings settings = default_settings();
    settings.proxy_url = std::move(proxy_url);
    settings.user_email = "someone@example.com";
    sources.clock = mp.clock;
    sources.runtime = std::make_shared<Runtime>(1, 2);
    sources.settings = std::make_shared<SettingsHolder>(mp.files, "settings.json", settings);
    // As start-up wires it: the user id claim of the stored access token.
    sources.user_id = []() -> std::optional<std::string> {
      auto token = stored_access_token();
      return token ? token_user_id(*token) : std::nullopt;
    };
    telemetry.start(sources, "1.0.0");
  }
  ~Fixture() {
    sources.runtime->shutdown();
    install_session_store(nullptr);
  }
};

nlohmann::ordered_json props() {
  return {{"ms", 412}, {"reason", "paste_not_consumed"}};
}

// The common case under load: the name was sent moments ago.
void BM_CaptureThrottledByName(benchmark::State& st) {
  Fixture f("http://127.0.0.1:9");
  f.telemetry.capture("dictation.inject_failed", props(), [](bool) {});
  for (auto _ : st) f.telemetry.capture("dictation.inject_failed", props(), [](bool) {});
}
BENCHMARK(BM_CaptureThrottledByName);

// Passes both throttles, then finds no backend URL.
void BM_CaptureWithoutBackend(benchmark::State& st) {
  Fixture f(std::nullopt);
  for (auto _ : st) {
    f.mp.clock->advance(std::chrono::seconds(61));
    f.telemetry.capture("dictation.inject_failed", props(), [](bool) {});
  }
}
BENCHMARK(BM_CaptureWithoutBackend);

// The full path: throttles, settings, token, body, hand-off to the blocking pool.
void BM_CaptureAndHandOff(benchmark::State& st) {
  Fixture f("http://127.0.0.1:9");
  for (auto _ : st) {
    f.mp.clock->advance(std::chrono::seconds(61));
    f.telemetry.capture("dictation.inject_failed", props(), [](bool) {});
  }
}
BENCHMARK(BM_CaptureAndHandOff)->Iterations(2000);

}  // namespace
