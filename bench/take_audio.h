// A take's audio for the benchmarks: speech-like samples, and the stop path a take runs on
// them from the recorder to the FLAC bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/audio.h"
#include "audio/encode.h"
#include "audio/vad.h"

namespace sorv_bench {

// Speech-like material at 16 kHz: bursts of harmonics over low noise, with pauses.
inline std::vector<float> take_samples(std::size_t n) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0, 0.002f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000;
    double v = 0;
    if (std::fmod(t, 1.5) < 1.0) {
      for (int h = 1; h <= 6; ++h) v += 0.05 / h * std::sin(2 * std::numbers::pi * 140 * h * t);
    }
    out[i] = static_cast<float>(v) + noise(rng);
  }
  return out;
}

// A recorder whose capture holds `samples`, as the stop path receives it.
inline sorv_lib::audio::Recorder recorder_holding(const std::vector<float>& samples) {
  sorv_lib::audio::Recorder recorder;
  recorder.started_at = std::chrono::steady_clock::now();
  recorder.buffer = std::make_shared<sorv_lib::dsp::SampleBuffer>();
  recorder.buffer->samples = samples;
  return recorder;
}

// The stop path of a take: stop and measure the recording, trim it to speech, encode FLAC.
inline sorv_lib::Result<std::vector<std::uint8_t>> stop_to_flac(
    sorv_lib::audio::Recorder& recorder) {
  const auto recorded = sorv_lib::audio::stop_recorder(recorder);
  const auto kept = sorv_lib::vad::trim_to_speech(recorded.samples);
  benchmark::DoNotOptimize(sorv_lib::vad::speech_ms(kept));
  return sorv_lib::encode::encode_flac(kept, 16000);
}

}  // namespace sorv_bench
