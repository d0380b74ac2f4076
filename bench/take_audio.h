// A take's audio for the benchmarks: speech-like samples, and a recorder holding them as the
// stop path receives it.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/audio.h"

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

}  // namespace sorv_bench
