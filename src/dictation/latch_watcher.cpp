#include "dictation/latch_watcher.h"

#include <spdlog/spdlog.h>

#include "audio/vad.h"
#include "dictation/take.h"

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
  w.elapsed_ms =
      elapsed.count() <= 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(elapsed).count());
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

// The tap watcher judges every 0.5 s over the last 2.5 s: it sends a take that heard speech once
// it went quiet (at 20 s while the speech reference is unconfirmed) and discards one that heard
// none in 8 s.
Verdict judge_tap(const WatchState& st, const Window& w, std::uint32_t q) {
  if (!st.reference.confirmed && w.elapsed_ms >= 20'000 && st.spoke) return Verdict::Send;
  if (st.spoke || st.reference.confirmed) return q < 150 ? Verdict::Send : Verdict::Wait;
  return w.elapsed_ms >= 8'000 ? Verdict::Discard : Verdict::Wait;
}

// The hands-free watcher judges every 5 s over the last 20 s: it waits while there is speech
// in the window or the take is younger than 20 s.
Verdict judge_hands_free(const WatchState& st, const Window& w, std::uint32_t q) {
  if (!st.reference.confirmed && w.elapsed_ms >= 60'000 && st.spoke) return Verdict::Send;
  if (q >= 600 || w.elapsed_ms / 1000 < 20) return Verdict::Wait;
  return st.reference.confirmed || st.spoke ? Verdict::Send : Verdict::Discard;
}

}  // namespace

// What sets one watcher apart from the other; the loop that runs them is one.
struct LatchWatcher::Rule {
  milliseconds tick;
  std::size_t window;                // the samples measured at each tick
  bool tap;                          // reported as "tap" in the telemetry
  bool (*measures)(desktop::Latch);  // whether a tick measures at all
  bool (*acts)(desktop::Latch);      // whether what it measured is judged
  Verdict (*judge)(const WatchState&, const Window&, std::uint32_t q);
  const char* quiet;      // the log's words for a take that is sent
  const char* failed;     // the log's words for a failed stop
  const char* take_name;  // the log's name of a take that is discarded
};

namespace {

// The recent audio of the take's recorder; none when the slot is empty.
std::optional<Window> measure_take(const Take& take, std::size_t samples) {
  std::optional<Window> w;
  const TakeServices& services = take.services();
  if (auto slot = services.slots.recorder.lock()) {
    const auto now = services.clock->now_monotonic();
    slot->read([&](const std::optional<audio::Recorder>& r) {
      if (r) w = measure_window(*r, samples, now);
    });
  }
  return w;
}

}  // namespace

asio::awaitable<void> LatchWatcher::watch(std::shared_ptr<Take> take, std::uint64_t number,
                                          Kind kind) {
  LatchWatcher watcher(std::move(take), number, rule_of(kind));
  co_await watcher.run();
}

const LatchWatcher::Rule& LatchWatcher::rule_of(Kind kind) {
  static constexpr Rule kTap{
      .tick = milliseconds(500),
      .window = 40'000,  // 2.5 s
      .tap = true,
      .measures = [](desktop::Latch l) { return l != desktop::Latch::HandsFree; },
      // Measured while the key is still down, acted on only once the take is tap-latched.
      .acts = [](desktop::Latch l) { return l == desktop::Latch::Tap; },
      .judge = judge_tap,
      .quiet = "tap-latched take went quiet",
      .failed = "tap silence auto-stop failed",
      .take_name = "tap-latched take",
  };
  static constexpr Rule kHandsFree{
      .tick = milliseconds(5000),
      .window = 320'000,  // 20 s
      .tap = false,
      .measures = [](desktop::Latch l) { return l == desktop::Latch::HandsFree; },
      .acts = [](desktop::Latch) { return true; },
      .judge = judge_hands_free,
      .quiet = "20s without speech after talking",
      .failed = "silence auto-stop failed",
      .take_name = "latched take",
  };
  return kind == Kind::Tap ? kTap : kHandsFree;
}

LatchWatcher::LatchWatcher(std::shared_ptr<Take> take, std::uint64_t number, const Rule& rule)
    : take_(std::move(take)), number_(number), rule_(rule) {}

asio::awaitable<void> LatchWatcher::run() {
  desktop::LatchState& latch = *take_->services().latch;
  WatchState st;
  while (true) {
    co_await take_->pause(rule_.tick);
    if (!take_->take_is_current(number_)) co_return;
    if (!rule_.measures(latch.load())) continue;
    const std::optional<Window> w = measure_take(*take_, rule_.window);
    if (!w) continue;
    const auto check = vad::recent_speech(st.reference, w->frame_rms);
    if (w->speech_ms >= 600) st.spoke = true;
    if (!rule_.acts(latch.load())) continue;
    const std::uint32_t q = check.valid ? check.speech_ms : w->speech_ms;
    switch (rule_.judge(st, *w, q)) {
      case Verdict::Wait:
        continue;
      case Verdict::Send:
        co_await send(w->elapsed_ms, st.reference.confirmed);
        co_return;
      case Verdict::Discard:
        co_await discard(w->elapsed_ms);
        co_return;
    }
  }
}

asio::awaitable<void> LatchWatcher::send(std::uint64_t elapsed_ms, bool confirmed) {
  spdlog::info("dictation: {} - stopping and sending", rule_.quiet);
  take_->telemetry("mic.silence_autostop", autostop_props(elapsed_ms, true, rule_.tap, confirmed));
  if (auto stopped = co_await take_->stop_dictation(); !stopped) {
    spdlog::warn("{}: {}", rule_.failed, fmt_app_error(stopped.error()));
    // No key was let go to show it: the user must still learn the words were not delivered.
    take_->emit_error(fmt_app_error(stopped.error()));
  }
}

asio::awaitable<void> LatchWatcher::discard(std::uint64_t elapsed_ms) {
  spdlog::info("dictation: {} heard no speech in {}s - discarding", rule_.take_name,
               elapsed_ms / 1000);
  take_->telemetry("mic.silence_autostop",
                   autostop_props(elapsed_ms, false, rule_.tap, std::nullopt));
  co_await take_->discard_take(number_);
}

}  // namespace sorv_lib
