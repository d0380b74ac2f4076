// telemetry_capture on the caller's thread: it sits on the hotkey and audio paths, so the
// synchronous part (throttles, settings snapshot, token read, body) must take microseconds.
// The network call runs on the blocking pool and is not measured.
#include <benchmark/benchmark.h>

#include "settings/settings.h"
#include "app/state.h"
#include "net/telemetry.h"
#include "platform/memory/memory_platform.h"
#include "auth/session_store.h"

namespace {

using namespace sorv_lib;

struct Fixture {
  platform::MemoryPlatform mp;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>();
  Telemetry telemetry;

  explicit Fixture(std::optional<std::string> proxy_url) {
    install_session_store(std::make_shared<SessionStore>(mp.files, mp.protector));
    (void)session()->store_access_token(
        "eyJhbGciOiJIUzI1NiJ9."
        "eyJzdWIiOiIwZjhmYWQ1Yi1kOWNiLTQ2OWYtYTE2NS03MDg2NzcyODk1MGUiLCJleHAiOjQwMDAwMDAwMDB9."
        "sig");
    state->platform = mp.platform();
    state->runtime = std::make_shared<Runtime>(1, 2);
    Settings settings = default_settings();
    settings.proxy_url = std::move(proxy_url);
    settings.user_email = "someone@example.com";
    state->settings.set(settings);
    telemetry.start(state, "1.0.0");
  }
  ~Fixture() {
    state->runtime->shutdown();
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
