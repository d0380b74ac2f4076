/*
 * Turns device blocks into 16 kHz mono float samples with the lowest frequencies removed, and
 * reports an input level. process_block adds squared samples to the LevelMeter and, once 33 ms
 * have passed, emits a 0 to 1 level; it then runs the Resampler while holding the resampler's lock
 * and the buffer's. The Resampler designs a Hamming-windowed sinc low-pass once, from the device
 * rate. Each process call puts the samples carried from the previous block in front of the new
 * ones, so the kernel reaches across block edges, interpolates at a fractional read position and
 * high-passes every output. At exactly 16 kHz it only high-passes.
 */
#include "audio/dsp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sorv_lib::dsp {

namespace {

constexpr std::size_t kMinTaps = 63;
constexpr std::size_t kMaxTaps = 255;
constexpr auto kLevelInterval = std::chrono::milliseconds(33);
constexpr float kFracEpsilon = 1.1920929e-7f;  // 2^-23

// A 32-bit float as the JSON number of its shortest text (0.93, not 0.9300000071525574).
nlohmann::json float_json(float value) {
  // Non-finite values have no JSON number form, so they become null.
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  // to_chars with no format writes the shortest text that reads back as the same float; strtod
  // turns that text into the double the JSON stores, e.g. 0.93f becomes 0.93.
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

}  // namespace

Resampler::Resampler(std::uint32_t rate) {
  // Kernel design in 32-bit arithmetic, the taps themselves in 64-bit.
  const float r = static_cast<float>(rate);
  // The band edge follows the lower of the device rate and 16 kHz. At 48000 Hz: nyquist 8000,
  // width 1400/48000 ≈ 0.02917, n = ceil(137.1) = 138, made odd to 139, cutoff 7200/48000 = 0.15,
  // half_ 69.
  const float nyquist = static_cast<float>(std::min<std::uint32_t>(rate, kTargetRate)) * 0.5f;
  float width = std::min(0.35f * nyquist, 1400.0f) / r;
  // The floor keeps 4/width finite; the tap count is clamped below anyway.
  width = std::max(width, 0.0001f);
  auto n = static_cast<std::size_t>(std::ceil(4.0f / width));
  // An odd count gives the kernel a centre tap at h = 0; both clamps keep it odd (63 or 255).
  n |= 1;
  if (n < 64) n = kMinTaps;
  if (n >= kMaxTaps) n = kMaxTaps;
  const double cutoff = static_cast<double>(std::min(0.9f * nyquist, 7300.0f) / r);

  half_ = (n - 1) / 2;
  taps_.reserve(n);
  const double pi = std::numbers::pi;
  const auto h_max = static_cast<long>(half_);
  for (long h = -h_max; h <= h_max; ++h) {
    const double hd = static_cast<double>(h);
    // At h = 0 the sinc takes its limit, 2·cutoff.
    const double sinc = h == 0 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * hd) / (pi * hd);
    const double window = 0.54 - 0.46 * std::cos(2.0 * pi * (hd + static_cast<double>(half_)) /
                                                 static_cast<double>(n - 1));
    taps_.push_back(static_cast<float>(sinc * window));
  }
  float sum = 0;
  for (float t : taps_) sum += t;
  // Scales the taps to unit gain at DC; a sum this close to zero is left unscaled rather than
  // divided by.
  if (std::fabs(sum) > 1e-12f) {
    for (float& t : taps_) t /= sum;
  }

  // n - 1 samples of history, zero before the first block, so the first outputs are filtered
  // against silence.
  carried_.assign(n - 1, 0.0f);
  work_.reserve(n + 4096);
  // half_ is the first index at which the whole kernel lies inside work_.
  read_pos_ = static_cast<double>(half_);
  step_ = static_cast<double>(rate) / static_cast<double>(kTargetRate);
  pass_through_ = rate == kTargetRate;
}

// z1_ and z2_ persist across blocks. The coefficients are fixed for 16 kHz, which is why the
// filter runs after resampling.
float Resampler::high_pass(float x) {
  // Transposed direct form II.
  const float y = b0_ * x + z1_;
  z1_ = b1_ * x - a1_ * y + z2_;
  z2_ = b2_ * x - a2_ * y;
  return y;
}

float Resampler::convolve(std::size_t centre) const {
  // Requires half_ <= centre and centre + half_ < work_.size(); process's loop bounds meet this
  // for t and for t + 1.
  const float* in = work_.data() + (centre - half_);
  float acc = 0;
  for (std::size_t i = 0; i < taps_.size(); ++i) acc += taps_[i] * in[i];
  return acc;
}

void Resampler::process(std::span<const float> block, std::vector<float>& out) {
  if (pass_through_) {
    for (float x : block) out.push_back(high_pass(x));
    return;
  }
  work_.clear();
  work_.insert(work_.end(), carried_.begin(), carried_.end());
  work_.insert(work_.end(), block.begin(), block.end());

  const std::size_t len = work_.size();
  // Leaves room for convolve(t + 1). A work buffer shorter than the kernel gives 0, and no output.
  const std::size_t upper = len > half_ + 1 ? len - half_ - 1 : 0;
  auto t = static_cast<std::size_t>(std::floor(read_pos_));
  while (t >= half_ && t < upper) {
    const float frac = static_cast<float>(read_pos_ - static_cast<double>(t));
    const float y0 = convolve(t);
    float sample = y0;
    // Whole-number positions skip the second convolution, e.g. every position at 48 kHz, where the
    // step is 3.
    if (frac > kFracEpsilon) {
      const float y1 = convolve(t + 1);
      sample = y0 + (y1 - y0) * frac;
    }
    out.push_back(high_pass(sample));
    read_pos_ += step_;
    t = static_cast<std::size_t>(std::floor(read_pos_));
  }

  // Drops everything before the kernel window of the next pending position, and shifts read_pos_
  // by the same amount. At 48 kHz with 480 new samples: len 618, outputs at 69, 72, …, 546, t
  // stops at 549, drop 480, 138 samples carried, read_pos_ back to 69.
  const std::size_t drop = t < half_ ? 0 : std::min(len, t - half_);
  carried_.assign(work_.begin() + static_cast<std::ptrdiff_t>(drop), work_.end());
  read_pos_ -= static_cast<double>(drop);
}

std::size_t replace_non_finite(std::span<float> samples) {
  std::size_t replaced = 0;
  for (float& x : samples) {
    if (!std::isfinite(x)) {
      x = 0.0f;
      ++replaced;
    }
  }
  return replaced;
}

std::vector<float> downmix(std::span<const float> interleaved, std::uint16_t channels) {
  if (channels < 2) return {interleaved.begin(), interleaved.end()};
  // A trailing partial frame is dropped.
  const std::size_t frames = interleaved.size() / channels;
  std::vector<float> mono;
  mono.reserve(frames);
  const auto divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    mono.push_back(sum / divisor);
  }
  return mono;
}

float level_from_rms(float rms) {
  // Keeps log10 away from zero and negatives; the clamp would give 0 at this level anyway.
  if (rms <= 0.000001f) return 0.0f;
  // Maps -60..0 dBFS onto 0..1, e.g. rms 0.1 is -20 dBFS, giving 40/60 ≈ 0.667.
  const float level = (20.0f * std::log10(rms) + 60.0f) / 60.0f;
  return std::clamp(level, 0.0f, 1.0f);
}

void process_block(std::span<const float> mono, platform::AppHandle* app, LevelMeter& meter,
                   Resampler& resampler, SampleBuffer& buffer, bool level, MonoTime now) {
  if (level) {
    std::optional<float> to_emit;
    {
      std::lock_guard lock(meter.mutex);
      for (float x : mono) meter.sum_squares += static_cast<double>(x) * static_cast<double>(x);
      meter.count += mono.size();
      // count != 0 prevents 0/0. Emissions follow the arrival of blocks, so the gap between events
      // can exceed 33 ms.
      if (now - meter.last_emission >= kLevelInterval && meter.count != 0) {
        const auto rms =
            static_cast<float>(std::sqrt(meter.sum_squares / static_cast<double>(meter.count)));
        to_emit = level_from_rms(rms);
        meter.last_emission = now;
        meter.sum_squares = 0;
        meter.count = 0;
      }
    }
    // Emitted after the meter lock is released, so the event call never runs while the meter is
    // locked.
    if (to_emit && app != nullptr) {
      try {
        app->emit_all("sorv:level", float_json(*to_emit));
      } catch (...) {
        // A page that cannot take the event does not stop the recording.
      }
    }
  }

  std::lock_guard resampler_lock(resampler.mutex);
  std::lock_guard buffer_lock(buffer.mutex);
  resampler.process(mono, buffer.samples);
}

}  // namespace sorv_lib::dsp
