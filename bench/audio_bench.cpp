// The capture signal chain on the stream thread, and the stop path of a take: how many times
// faster than real time a 48 kHz stereo block goes through, and how long a 60 s take needs from
// stop to FLAC (target: under 50 ms on one core).
#include <cmath>
#include <numbers>
#include <random>

#include <benchmark/benchmark.h>

#include "audio/audio.h"
#include "audio/dsp.h"
#include "audio/encode.h"
#include "audio/vad.h"
#include "platform/memory/recording_app_handle.h"

using namespace sorv_lib;

namespace {

// Speech-like material at 16 kHz: bursts of harmonics over low noise, with pauses.
std::vector<float> take_samples(std::size_t n) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0, 0.002f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000;
    const bool voiced = std::fmod(t, 1.5) < 1.0;
    double v = 0;
    if (voiced) {
      for (int h = 1; h <= 6; ++h) v += 0.05 / h * std::sin(2 * std::numbers::pi * 140 * h * t);
    }
    out[i] = static_cast<float>(v) + noise(rng);
  }
  return out;
}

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
    audio::Recorder recorder;
    recorder.started_at = std::chrono::steady_clock::now();
    recorder.buffer = std::make_shared<dsp::SampleBuffer>();
    recorder.buffer->samples = samples;
    state.ResumeTiming();

    const auto recorded = audio::stop_recorder(recorder);
    const auto kept = vad::trim_to_speech(recorded.samples);
    benchmark::DoNotOptimize(vad::speech_ms(kept));
    const auto flac = encode::encode_flac(kept, 16000);
    flac_bytes = flac ? flac->size() : 0;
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
