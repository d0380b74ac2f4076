// The capture signal chain: whatever the device delivers becomes 16 kHz mono float samples
// with the lowest frequencies removed. One LevelMeter and one Resampler per recording; both
// live as long as the recording's stream and are touched by the stream thread through
// process_block. The shared sample buffer is also read by the recording's owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "platform/app_handle.h"

namespace sorv_lib::dsp {

using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t kTargetRate = 16000;

// The recording's 16 kHz mono samples. Only process_block appends; readers take the lock only
// to copy or take the content.
struct SampleBuffer {
  static constexpr std::size_t kInitialRoom = 480'000;  // 30 s at 16 kHz
  SampleBuffer() { samples.reserve(kInitialRoom); }
  std::mutex mutex;
  std::vector<float> samples;
};

// Input level for the pages, accumulated between "sorv:level" events.
struct LevelMeter {
  explicit LevelMeter(MonoTime now) : last_emission(now) {}
  std::mutex mutex;
  double sum_squares = 0;
  std::uint64_t count = 0;
  MonoTime last_emission;
};

// Windowed-sinc low-pass resampler from the device rate to 16 kHz, followed by the 80 Hz
// high-pass. Its fields are only touched under `mutex` (process_block takes it).
class Resampler {
 public:
  explicit Resampler(std::uint32_t rate);

  std::mutex mutex;

  const std::vector<float>& taps() const { return taps_; }
  std::size_t half_length() const { return half_; }
  double read_position() const { return read_pos_; }
  std::size_t carried() const { return carried_.size(); }
  bool pass_through() const { return pass_through_; }

  // Appends the 16 kHz, high-passed output of one mono block to `out`. The caller holds
  // `mutex` (and the lock of `out`, when it is shared).
  void process(std::span<const float> block, std::vector<float>& out);

 private:
  float high_pass(float x);
  float convolve(std::size_t centre) const;

  std::vector<float> taps_;
  std::vector<float> carried_;
  std::vector<float> work_;
  std::size_t half_ = 0;
  double read_pos_ = 0;
  double step_ = 1;
  bool pass_through_ = false;
  // Second-order Butterworth high-pass at 80 Hz for 16 kHz (RBJ cookbook, normalised by a0).
  float b0_ = 0.9780305f, b1_ = -1.9560610f, b2_ = 0.9780305f;
  float a1_ = -1.9555783f, a2_ = 0.9565437f;
  float z1_ = 0, z2_ = 0;
};

// Replaces every NaN or infinite sample with silence and returns how many there were. Run on
// each block as it arrives: one such sample would stay in the filters' state and silence the
// rest of the recording.
std::size_t replace_non_finite(std::span<float> samples);

// Mono from an interleaved block: the mean of each whole frame; fewer than 2 channels return
// the block unchanged.
std::vector<float> downmix(std::span<const float> interleaved, std::uint16_t channels);

// The level shown on the pages for an rms value: 0 at -60 dBFS and below, 1 at 0 dBFS.
float level_from_rms(float rms);

// One device block through the chain: meters it (when `level` is set, at most one
// "sorv:level" event per 33 ms), resamples, high-passes and appends to `buffer`.
// Lock order: the meter alone; then the resampler and, inside it, the buffer.
void process_block(std::span<const float> mono, platform::AppHandle* app, LevelMeter& meter,
                   Resampler& resampler, SampleBuffer& buffer, bool level,
                   MonoTime now = std::chrono::steady_clock::now());

}  // namespace sorv_lib::dsp
