// The watchers of a latched take: at fixed ticks they measure the most recent audio and stop
// and send a take that went quiet after the user spoke, or discard one that never heard
// speech. Both start with every take and end with it.
#include "dictation/take.h"

// g++ 12 takes Asio's coroutine frame allocator for a mismatched new/delete pair (a false
// positive, GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include "audio/vad.h"
#include "ground/await_blocking.h"

namespace sorv_lib {

namespace {

using std::chrono::milliseconds;

// What one tick sees of the recording.
struct Window {
  std::uint32_t speech_ms = 0;  // W: the 16-bit detector on a gain-normalised copy
  std::vector<float> frame_rms;
  std::uint64_t elapsed_ms = 0;  // E: since the recorder started
};

// The last `seconds` of the buffer, copied under its lock.
Window measure_window(const audio::Recorder& recorder, std::size_t samples,
                      platform::MonoTime now) {
  Window w;
  std::vector<float> copy;
  if (recorder.buffer) {
    std::lock_guard lock(recorder.buffer->mutex);
    const auto& all = recorder.buffer->samples;
    const std::size_t n = std::min(samples, all.size());
    copy.assign(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
  }
  const auto elapsed = now - recorder.started_at;
  w.elapsed_ms = elapsed.count() <= 0
                     ? 0
                     : static_cast<std::uint64_t>(
                           std::chrono::duration_cast<milliseconds>(elapsed).count());
  w.frame_rms = vad::frame_rms_f32(copy);
  if (!copy.empty()) {
    auto stats = vad::audio_stats(copy);
    vad::apply_gain(copy, vad::normalisation_gain_db(stats));
    w.speech_ms = vad::speech_ms(vad::to_i16(copy));
  }
  return w;
}

struct WatchState {
  bool spoke = false;
  vad::SpeechReference reference;
};

enum class Verdict { Wait, Send, Discard };

nlohmann::ordered_json autostop_props(std::uint64_t elapsed_ms, bool spoke, bool tap,
                                      std::optional<bool> confirmed) {
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  props["seconds"] = elapsed_ms / 1000;
  props["spoke"] = spoke;
  if (tap) props["tap"] = true;
  if (confirmed) props["confirmed"] = *confirmed;
  return props;
}

}  // namespace

asio::awaitable<void> Take::tap_latch_watch(std::uint64_t take) {
  auto self = shared_from_this();
  constexpr milliseconds kTick{500};
  constexpr std::size_t kWindow = 40'000;  // 2.5 s
  WatchState st;
  while (true) {
    co_await pause(kTick);
    if (!take_is_current(take)) co_return;
    if (services_.latch->load() == desktop::Latch::HandsFree) continue;
    std::optional<Window> w;
    if (auto slot = services_.slots.recorder.lock()) {
      const auto now = services_.clock->now_monotonic();
      slot->read([&](const std::optional<audio::Recorder>& r) {
        if (r) w = measure_window(*r, kWindow, now);
      });
    }
    if (!w) continue;
    const auto check = vad::recent_speech(st.reference, w->frame_rms);
    if (w->speech_ms >= 600) st.spoke = true;
    // Measured while the key is still down, acted on only once the take is tap-latched.
    if (services_.latch->load() != desktop::Latch::Tap) continue;
    const std::uint32_t q = check.valid ? check.speech_ms : w->speech_ms;
    Verdict verdict = Verdict::Wait;
    if (!st.reference.confirmed && w->elapsed_ms >= 20'000 && st.spoke) {
      verdict = Verdict::Send;
    } else if (st.spoke || st.reference.confirmed) {
      if (q < 150) verdict = Verdict::Send;
    } else if (w->elapsed_ms >= 8'000) {
      verdict = Verdict::Discard;
    }
    if (verdict == Verdict::Wait) continue;
    if (verdict == Verdict::Send) {
      spdlog::info("dictation: tap-latched take went quiet - stopping and sending");
      telemetry("mic.silence_autostop",
                autostop_props(w->elapsed_ms, true, true, st.reference.confirmed));
      if (auto stopped = co_await stop_dictation(); !stopped) {
        spdlog::warn("tap silence auto-stop failed: {}", fmt_app_error(stopped.error()));
      }
    } else {
      spdlog::info("dictation: tap-latched take heard no speech in {}s - discarding",
                   w->elapsed_ms / 1000);
      telemetry("mic.silence_autostop", autostop_props(w->elapsed_ms, false, true, std::nullopt));
      co_await watcher_stop_take(take);
    }
    co_return;
  }
}

asio::awaitable<void> Take::hands_free_watch(std::uint64_t take) {
  auto self = shared_from_this();
  constexpr milliseconds kTick{5000};
  constexpr std::size_t kWindow = 320'000;  // 20 s
  WatchState st;
  while (true) {
    co_await pause(kTick);
    if (!take_is_current(take)) co_return;
    if (services_.latch->load() != desktop::Latch::HandsFree) continue;
    std::optional<Window> w;
    if (auto slot = services_.slots.recorder.lock()) {
      const auto now = services_.clock->now_monotonic();
      slot->read([&](const std::optional<audio::Recorder>& r) {
        if (r) w = measure_window(*r, kWindow, now);
      });
    }
    if (!w) continue;
    const auto check = vad::recent_speech(st.reference, w->frame_rms);
    if (w->speech_ms >= 600) st.spoke = true;
    const std::uint32_t q = check.valid ? check.speech_ms : w->speech_ms;
    Verdict verdict = Verdict::Discard;
    if (!st.reference.confirmed && w->elapsed_ms >= 60'000 && st.spoke) {
      verdict = Verdict::Send;
    } else if (q >= 600 || w->elapsed_ms / 1000 < 20) {
      verdict = Verdict::Wait;
    } else if (st.reference.confirmed || st.spoke) {
      verdict = Verdict::Send;
    }
    if (verdict == Verdict::Wait) continue;
    if (verdict == Verdict::Send) {
      spdlog::info("dictation: {}s without speech after talking - stopping and sending", 20);
      telemetry("mic.silence_autostop",
                autostop_props(w->elapsed_ms, true, false, st.reference.confirmed));
      if (auto stopped = co_await stop_dictation(); !stopped) {
        spdlog::warn("silence auto-stop failed: {}", fmt_app_error(stopped.error()));
      }
    } else {
      spdlog::info("dictation: latched take heard no speech in {}s - discarding",
                   w->elapsed_ms / 1000);
      telemetry("mic.silence_autostop", autostop_props(w->elapsed_ms, false, false, std::nullopt));
      co_await watcher_stop_take(take);
    }
    co_return;
  }
}

asio::awaitable<void> Take::watcher_stop_take(std::uint64_t take) {
  auto self = shared_from_this();
  // The check is made again under the slots' lock: a take that was stopped and replaced by a
  // newer one since the tick is never thrown away.
  auto taken = take_out(take, true);
  if (!taken) co_return;
  auto recorder = std::make_shared<audio::Recorder>(std::move(taken->recorder));
  auto stop_job = [recorder] { return audio::stop_recorder(*recorder); };
  (void)co_await await_blocking(*services_.runtime, std::move(stop_job));
  services_.latch->store(desktop::Latch::None);
  emit_mic("no_sound", std::nullopt, false);
  schedule_follow_up(milliseconds(5200));
}

}  // namespace sorv_lib
