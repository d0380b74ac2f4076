// The capture signal chain on the stream thread, and the stop path of a take: how many times
// faster than real time a 48 kHz stereo block goes through, and how long a 60 s take needs from
// stop to FLAC (target: under 50 ms on one core).
#include <cmath>
#include <numbers>

#include <benchmark/benchmark.h>

#include "audio/audio.h"
#include "audio/dsp.h"
#include "audio/encode.h"
#include "audio/vad.h"
#include "dictation/take_audio.h"
#include "platform/memory/recording_app_handle.h"
#include "take_audio.h"

using namespace sorv_lib;
using sorv_bench::take_samples;

namespace {

void BM_ProcessBlock48kStereo(benchmark::State& state) {
  const std::size_t frames = 480;  // 10 ms
  std::vector<float> block(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    block[2 * i] = block[2 * i + 1] =
        0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
  }
  platform::RecordingAppHandle app;
  dsp::LevelMeter meter(std::chrono::steady_clock::now());
  dsp::Resampler resampler(48000);
  dsp::SampleBuffer buffer;
  for (auto _ : state) {
    const auto mono = dsp::downmix(block, 2);
    dsp::process_block(mono, &app, meter, resampler, buffer, true);
    if (buffer.samples.size() > 16000 * 60) buffer.samples.clear();
    app.clear();
  }
  // Seconds of audio per second of work: times real time.
  state.counters["x_realtime"] =
      benchmark::Counter(0.01 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessBlock48kStereo);

void BM_StopPath60sTake(benchmark::State& state) {
  const auto samples = take_samples(16000 * 60);
  std::size_t flac_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto recorder = sorv_bench::recorder_holding(samples);
    state.ResumeTiming();

    // The take's own stop path: measured, normalised, cut to its speech, encoded once.
    const auto audio = finish_take_audio(recorder, TakeMode::Relay, nullptr);
    flac_bytes = audio && *audio ? (*audio)->upload.bytes->size() : 0;
  }
  state.counters["flac_kB"] = double(flac_bytes) / 1000;
}
BENCHMARK(BM_StopPath60sTake)->Unit(benchmark::kMillisecond);

void BM_EncodeFlac60s(benchmark::State& state) {
  const auto pcm = vad::to_i16(take_samples(16000 * 60));
  for (auto _ : state) benchmark::DoNotOptimize(encode::encode_flac(pcm, 16000));
}
BENCHMARK(BM_EncodeFlac60s)->Unit(benchmark::kMillisecond);

}  // namespace
