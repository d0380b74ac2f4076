// From the hotkey press to the first captured sample, inside scripts/with-desktop.sh (target:
// under 50 ms). The key goes to the X server through XTest; the real shortcut facility and
// hotkey handler start the real take, which opens the microphone through PulseAudio; the
// figure ends when the first block of samples reaches the capture callback. Every take opens
// the microphone itself and its cancel closes it again: nothing stays open between takes.
//
// The microphone is a PulseAudio sine source loaded for the run and made the default source:
// like a real one it delivers sound in real time whether anyone records or not. Side by side,
// the floor for any X and PulseAudio client: a bare Xlib grab that, once woken, opens a
// libpulse-simple record stream on the same source with the same 10 ms blocks and reads its
// first frame.
//
//   scripts/with-desktop.sh build/dev/bench/take_start_bench
#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "auth/keys.h"
#include "auth/session_store.h"
#include "desktop/hotkeys.h"
#include "dictation/take.h"
#include "platform/memory/memory_platform.h"
#include "platform/memory/recording_app_handle.h"

// Last: Xlib's macros clash with the headers above.
#include "x_hotkeys.h"

using namespace sorv_lib;
using namespace std::chrono_literals;
using sorv_bench::KeySender;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The output of a shell command, trailing new line removed; none when it failed.
std::optional<std::string> shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A sine source at 48 kHz stereo, the default source while it lives; the previous default
// comes back after it.
class SineMicrophone {
 public:
  SineMicrophone() {
    previous_ = shell("pactl get-default-source");
    auto index = shell(
        "pactl load-module module-sine-source source_name=bench_mic rate=48000 frequency=440");
    if (!index || !shell("pactl set-default-source bench_mic")) return;
    index_ = *index;
  }
  ~SineMicrophone() {
    if (previous_) (void)shell("pactl set-default-source " + *previous_);
    if (!index_.empty()) (void)shell("pactl unload-module " + index_);
  }
  explicit operator bool() const { return !index_.empty(); }

 private:
  std::optional<std::string> previous_;
  std::string index_;
};

// The PulseAudio capture with a stamp on the first block each stream delivers, and a count of
// the streams that are still open.
class StampedCapture final : public platform::AudioCapture {
 public:
  explicit StampedCapture(std::shared_ptr<platform::AudioCapture> inner) : inner_(inner) {}

  platform::AudioResult<std::vector<std::shared_ptr<platform::AudioDevice>>> devices() override {
    return inner_->devices();
  }
  std::shared_ptr<platform::AudioDevice> default_input_device() override {
    return inner_->default_input_device();
  }
  std::shared_ptr<platform::AudioDevice> default_output_device() override {
    return inner_->default_output_device();
  }
  platform::AudioResult<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::AudioDevice& device, const platform::StreamConfig& config,
      platform::AudioDataCallback on_data, platform::AudioErrorCallback on_error) override {
    auto stamped = [this, on_data = std::move(on_data)](std::span<const std::byte> block) {
      if (!block.empty()) stamp();
      on_data(block);
    };
    auto built =
        inner_->build_input_stream(device, config, std::move(stamped), std::move(on_error));
    if (!built) return built;
    return std::make_unique<Counted>(std::move(*built), open_);
  }

  // Forgets the last stamp.
  void reset() {
    std::lock_guard lock(mutex_);
    first_.reset();
  }
  std::optional<SteadyTime> wait_first() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return first_.has_value(); });
    return first_;
  }
  int open_streams() const { return open_->load(); }

 private:
  class Counted final : public platform::AudioStream {
   public:
    Counted(std::unique_ptr<platform::AudioStream> inner, std::shared_ptr<std::atomic<int>> open)
        : inner_(std::move(inner)), open_(std::move(open)) {
      ++*open_;
    }
    ~Counted() override {
      inner_.reset();
      --*open_;
    }
    platform::AudioResult<void> start() override { return inner_->start(); }

   private:
    std::unique_ptr<platform::AudioStream> inner_;
    std::shared_ptr<std::atomic<int>> open_;
  };

  void stamp() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (first_) return;
    first_ = now;
    cv_.notify_all();
  }

  std::shared_ptr<platform::AudioCapture> inner_;
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<SteadyTime> first_;
};

// The take as the hotkey handler reaches it: the start runs on the runtime as in the
// application; the release cancels, so the microphone closes without a transcription.
class CancellingControl final : public desktop::TakeControl {
 public:
  CancellingControl(std::shared_ptr<Take> take, std::shared_ptr<Runtime> runtime)
      : take_(std::move(take)), runtime_(std::move(runtime)) {}
  Result<void> start_dictation() override {
    asio::co_spawn(runtime_->executor(), take_->start_dictation(), asio::detached);
    return {};
  }
  Result<void> stop_dictation() override {
    take_->cancel_recording();
    return {};
  }
  void paste_last() override {}
  void emit_error(const std::string&) override {}

 private:
  std::shared_ptr<Take> take_;
  std::shared_ptr<Runtime> runtime_;
};

// The fields of the application state that a take works on.
struct TakeFields {
  Locked<std::optional<audio::Recorder>> recorder;
  Locked<bool> recording;
  Locked<std::optional<platform::MonoTime>> take_started;
};

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// The median and the 95th percentile of the iterations, in milliseconds, as counters.
void report_percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

bool in_desktop_session() {
  return std::getenv("DISPLAY") != nullptr && std::getenv("SORV_DESKTOP_SESSION") != nullptr;
}

void BM_PressToFirstSample_Take(benchmark::State& state) {
  if (!in_desktop_session()) {
    state.SkipWithError("needs the desktop session: run inside scripts/with-desktop.sh");
    return;
  }
  spdlog::set_level(spdlog::level::warn);  // one line per opened device otherwise
  SineMicrophone microphone;
  if (!microphone) {
    state.SkipWithError("the sine source could not be loaded");
    return;
  }
  auto capture = std::make_shared<StampedCapture>(platform::make_pulse_audio_capture());
  auto runtime = std::make_shared<Runtime>(2, 4);
  auto fields = std::make_shared<TakeFields>();
  platform::MemoryPlatform memory;
  auto session = std::make_shared<SessionStore>(memory.files, memory.protector);
  auto keys = std::make_shared<KeyStore>(memory.credentials, *session);
  (void)keys->keyring_set(Provider::Groq, "bench-key");  // own keys: no sign-in needed

  Settings settings = sorv_bench::primary_hotkey_only("Ctrl+Space");
  settings.proxy_url.reset();

  TakeServices services;
  services.runtime = runtime;
  services.app = std::make_shared<platform::RecordingAppHandle>();
  services.clock = platform::make_system_clock();
  services.files = memory.files;
  services.keys = keys;
  services.slots.recorder =
      std::shared_ptr<Locked<std::optional<audio::Recorder>>>(fields, &fields->recorder);
  services.slots.recording = std::shared_ptr<Locked<bool>>(fields, &fields->recording);
  services.slots.take_started =
      std::shared_ptr<Locked<std::optional<platform::MonoTime>>>(fields, &fields->take_started);
  services.settings = [settings] { return settings; };
  services.ui_language = [] { return std::string("en"); };
  services.start_recorder = [capture](std::optional<std::string> mic) -> Result<audio::Recorder> {
    audio::CaptureDeps deps;
    deps.capture = capture;
    return audio::start_recorder(deps, std::move(mic), false);
  };
  auto take = Take::create(std::move(services));

  desktop::HandlerContext handler;
  handler.take = std::make_shared<CancellingControl>(take, runtime);
  handler.clock = platform::make_system_clock();
  handler.settings = [settings] { return settings; };
  handler.recording = [take] { return take->recording(); };
  handler.spawn = [](std::function<void()> job) { job(); };
  auto hotkeys = sorv_bench::apply_x11_hotkeys(
      std::make_shared<desktop::HotkeyHandler>(std::move(handler)), settings);
  if (!hotkeys) {
    state.SkipWithError(hotkeys.error().c_str());
    return;
  }

  KeySender sender;
  double opened_ms = 0;
  std::vector<double> samples_ms;
  for (auto _ : state) {
    if (capture->open_streams() != 0) {
      state.SkipWithError("the microphone stayed open after the last take");
      break;
    }
    capture->reset();
    const auto sent = sender.press(XK_Control_L, XK_space);
    const auto first = capture->wait_first();
    if (!first) {
      state.SkipWithError("no sample arrived within 5 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*first - sent).count());
    samples_ms.push_back(std::chrono::duration<double, std::milli>(*first - sent).count());
    // The release only counts once the take is published, so it always cancels this one.
    if (!wait_until([&] { return take->recording(); })) {
      state.SkipWithError("the take did not start");
      break;
    }
    const auto started = fields->take_started.get();
    if (started) opened_ms += std::chrono::duration<double, std::milli>(*started - sent).count();
    sender.key(XK_space, false);
    sender.key(XK_Control_L, false);
    sender.sync();
    if (!wait_until([&] { return !take->recording() && capture->open_streams() == 0; })) {
      state.SkipWithError("the take did not end");
      break;
    }
  }
  if (state.iterations() > 0) {
    state.counters["press_to_take_ms"] = opened_ms / double(state.iterations());
  }
  report_percentiles(state, std::move(samples_ms));
  hotkeys.value().reset();  // the hotkeys go before the runtime
  runtime->shutdown();
}
BENCHMARK(BM_PressToFirstSample_Take)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

// The floor: a bare Xlib grab; once woken, a libpulse-simple record stream on the default
// source (the same sine source), 48 kHz stereo floats in 10 ms blocks, and its first frame.
void BM_PressToFirstSample_BareXlibAndPulse(benchmark::State& state) {
  if (!in_desktop_session()) {
    state.SkipWithError("needs the desktop session: run inside scripts/with-desktop.sh");
    return;
  }
  SineMicrophone microphone;
  if (!microphone) {
    state.SkipWithError("the sine source could not be loaded");
    return;
  }
  Display* dpy = XOpenDisplay(nullptr);
  const KeyCode code = XKeysymToKeycode(dpy, XK_F12);
  XGrabKey(dpy, code, ControlMask, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);

  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
  std::vector<char> frame(pa_frame_size(&spec));

  KeySender sender;
  std::vector<double> samples_ms;
  for (auto _ : state) {
    const auto sent = sender.press(XK_Control_L, XK_F12);
    XEvent event;
    do {
      XNextEvent(dpy, &event);
    } while (event.type != KeyPress);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "take_start_bench", PA_STREAM_RECORD, nullptr,
                                      "floor", &spec, nullptr, &attr, &error);
    if (!stream) {
      state.SkipWithError(pa_strerror(error));
      break;
    }
    const int read = pa_simple_read(stream, frame.data(), frame.size(), &error);
    const auto first = std::chrono::steady_clock::now();
    pa_simple_free(stream);
    if (read < 0) {
      state.SkipWithError(pa_strerror(error));
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(first - sent).count());
    samples_ms.push_back(std::chrono::duration<double, std::milli>(first - sent).count());
    sender.key(XK_F12, false);
    sender.key(XK_Control_L, false);
    sender.sync();
  }
  report_percentiles(state, std::move(samples_ms));
  XUngrabKey(dpy, code, ControlMask, DefaultRootWindow(dpy));
  XCloseDisplay(dpy);
}
BENCHMARK(BM_PressToFirstSample_BareXlibAndPulse)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

}  // namespace
