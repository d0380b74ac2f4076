#include "audio/vad.h"

#include <algorithm>
#include <cmath>

namespace sorv_lib::vad {

namespace {

// Frames louder than the threshold, or none when there is no whole frame.
std::vector<bool> loud_frames(std::span<const std::int16_t> samples) {
  const auto rms = frame_rms(samples);
  if (rms.empty()) return {};
  const double threshold = vad_threshold(rms);
  std::vector<bool> loud(rms.size());
  for (std::size_t i = 0; i < rms.size(); ++i) loud[i] = rms[i] > threshold;
  return loud;
}

}  // namespace

float dbfs(float v) {
  if (v <= 1e-7f) return -120.0f;
  return 20.0f * std::log10(v);
}

AudioStats audio_stats(std::span<const float> samples) {
  AudioStats stats;
  if (samples.empty()) return stats;

  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));

  float active = peak;
  float noise = 0;
  const std::size_t frames = samples.size() / kFrameLength;
  if (frames > 0) {
    std::vector<float> rms(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      double sum = 0;
      for (std::size_t i = 0; i < kFrameLength; ++i) {
        const double x = samples[f * kFrameLength + i];
        sum += x * x;
      }
      rms[f] = static_cast<float>(std::sqrt(sum / static_cast<double>(kFrameLength)));
    }
    std::sort(rms.begin(), rms.end());
    const float last = static_cast<float>(frames - 1);
    const auto at = [&](float fraction) {
      const float index = std::min(std::round(fraction * last), last);
      return rms[static_cast<std::size_t>(index)];
    };
    active = at(0.95f);
    noise = at(0.1f);
  }

  stats.peak_dbfs = dbfs(peak);
  stats.active_dbfs = dbfs(active);
  stats.noise_dbfs = dbfs(noise);
  return stats;
}

float normalisation_gain_db(const AudioStats& stats) {
  // fmin takes the other term when one of them is not a number.
  const float gain = std::fmin(-6.0f - stats.peak_dbfs, -40.0f - stats.noise_dbfs);
  if (std::isnan(gain)) return gain;
  return std::clamp(gain, 0.0f, 30.0f);
}

void apply_gain(std::vector<float>& samples, float gain_db) {
  if (!(gain_db > 0)) return;
  const float factor = std::pow(10.0f, gain_db / 20.0f);
  for (float& x : samples) x = std::clamp(x * factor, -1.0f, 1.0f);
}

std::vector<std::int16_t> to_i16(std::span<const float> samples) {
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (float x : samples) {
    if (std::isnan(x)) {
      out.push_back(0);
      continue;
    }
    out.push_back(static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
  }
  return out;
}

std::vector<double> frame_rms(std::span<const std::int16_t> samples) {
  const std::size_t frames = samples.size() / kFrameLength;
  std::vector<double> rms;
  rms.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < kFrameLength; ++i) {
      const std::int64_t x = samples[f * kFrameLength + i];
      sum += x * x;
    }
    rms.push_back(std::sqrt(static_cast<double>(sum) / static_cast<double>(kFrameLength)));
  }
  return rms;
}

double vad_threshold(std::span<const double> frame_rms) {
  if (frame_rms.empty()) return kThresholdFloor;
  std::vector<double> sorted(frame_rms.begin(), frame_rms.end());
  std::sort(sorted.begin(), sorted.end());
  const double threshold = std::max(2.5 * sorted[sorted.size() / 4], kThresholdFloor);
  return std::isnan(threshold) ? kThresholdFloor : threshold;
}

std::vector<std::int16_t> trim_to_speech(std::span<const std::int16_t> samples) {
  if (samples.empty()) return {};
  const auto loud = loud_frames(samples);
  const auto first = std::find(loud.begin(), loud.end(), true);
  if (first == loud.end()) return {samples.begin(), samples.end()};
  const auto last = std::find(loud.rbegin(), loud.rend(), true);

  const std::size_t first_frame = static_cast<std::size_t>(first - loud.begin());
  const std::size_t last_frame = loud.size() - 1 - static_cast<std::size_t>(last - loud.rbegin());
  const std::size_t start_at = first_frame * kFrameLength;
  const std::size_t start = start_at > kTrimMargin ? start_at - kTrimMargin : 0;
  const std::size_t end = std::min((last_frame + 1) * kFrameLength + kTrimMargin, samples.size());
  return {samples.begin() + static_cast<std::ptrdiff_t>(start),
          samples.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::uint32_t speech_ms(std::span<const std::int16_t> samples) {
  const auto loud = loud_frames(samples);
  std::uint32_t count = 0;
  for (std::size_t k = 0; k < loud.size(); ++k) {
    const bool near = loud[k] || (k > 0 && loud[k - 1]) || (k + 1 < loud.size() && loud[k + 1]);
    if (near) ++count;
  }
  return count * 20;
}

std::uint32_t clear_speech_ms(std::span<const std::int16_t> samples) {
  const auto loud = loud_frames(samples);
  std::uint32_t frames = 0;
  std::uint32_t run = 0;
  for (std::size_t k = 0; k <= loud.size(); ++k) {
    if (k < loud.size() && loud[k]) {
      ++run;
      continue;
    }
    if (run >= 3) frames += run;
    run = 0;
  }
  return frames * 20;
}

std::vector<float> frame_rms_f32(std::span<const float> samples) {
  std::vector<float> out(samples.size() / kFrameLength);
  for (std::size_t f = 0; f < out.size(); ++f) {
    float sum = 0;
    for (std::size_t i = 0; i < kFrameLength; ++i) {
      const float x = samples[f * kFrameLength + i];
      sum += x * x;
    }
    out[f] = std::sqrt(sum / static_cast<float>(kFrameLength));
  }
  return out;
}

namespace {

// Frames in runs of at least three consecutive frames strictly above the level.
std::uint32_t frames_in_runs(std::span<const float> levels, float above) {
  std::uint32_t total = 0;
  std::uint32_t run = 0;
  for (float v : levels) {
    if (v > above) {
      ++run;
      continue;
    }
    if (run >= 3) total += run;
    run = 0;
  }
  if (run >= 3) total += run;
  return total;
}

}  // namespace

SpeechCheck recent_speech(SpeechReference& reference, std::span<const float> frame_rms) {
  constexpr std::uint32_t kFrameMs = 20;
  constexpr float kHysteresis = 0.178f;
  const std::size_t n = frame_rms.size();
  if (n == 0) return {reference.confirmed, 0, false};

  std::vector<float> sorted(frame_rms.begin(), frame_rms.end());
  std::sort(sorted.begin(), sorted.end());
  const float threshold = std::max(2.5f * sorted[(n - 1) / 10], 0.00018f);
  const auto p95_index = static_cast<std::size_t>(std::lround(0.95f * static_cast<float>(n - 1)));
  const float p95 = sorted[std::min(p95_index, n - 1)];

  const std::uint32_t clear_ms = frames_in_runs(frame_rms, threshold) * kFrameMs;
  float hysteresis = 0;
  if (clear_ms < kClearSpeechMs) {
    if (!reference.confirmed) return {false, 0, false};
    hysteresis = reference.level * kHysteresis;
  } else {
    // P: frames not above the threshold; the level is four times the median of the rest,
    // at most the 95th percentile.
    const auto quiet = static_cast<std::size_t>(
        std::upper_bound(sorted.begin(), sorted.end(), threshold) - sorted.begin());
    float level = p95;
    if (quiet < n) level = std::min(p95, 4.0f * sorted[quiet + (n - quiet) / 2]);
    if (reference.confirmed) level = std::max(level, reference.level);
    reference = {true, level};
    hysteresis = level * kHysteresis;
  }
  const std::uint32_t speech_ms = frames_in_runs(frame_rms, hysteresis) * kFrameMs;
  return {true, speech_ms, clear_ms >= kClearSpeechMs};
}

}  // namespace sorv_lib::vad
