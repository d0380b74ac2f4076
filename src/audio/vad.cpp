/*
 * Measures recordings and finds the speech in them, in frames of 320 samples. Float samples in
 * -1...1 pass through audio_stats, normalisation_gain_db and then apply_gain or to_i16_with_gain
 * to become 16-bit samples. The 16-bit functions take each frame's RMS with frame_rms, set a
 * threshold from the quiet quarter of the frames with vad_threshold, and count or trim by which
 * frames rise above it. recent_speech works on float frame levels from frame_rms_f32 and keeps a
 * caller-owned SpeechReference between calls, so successive windows share the level it has
 * learned. A trailing partial frame is never counted as a frame; audio_stats uses it only for the
 * peak.
 */
#include "audio/vad.h"

#include <algorithm>
#include <cmath>

namespace sorv_lib::vad {

namespace {

// Frames louder than the threshold, or none when there is no whole frame.
std::vector<bool> loud_frames(std::span<const std::int16_t> samples) {
  // A take shorter than 320 samples has no RMS values, so the result is empty and no threshold is
  // computed.
  const auto rms = frame_rms(samples);
  if (rms.empty()) return {};
  const double threshold = vad_threshold(rms);
  std::vector<bool> loud(rms.size());
  for (std::size_t i = 0; i < rms.size(); ++i) loud[i] = rms[i] > threshold;
  return loud;
}

}  // namespace

float dbfs(float v) {
  // Zero, negative and tiny values all map to -120. A NaN fails the test and comes back as NaN.
  // For example, 0.5 gives about -6.02 and 1.0 gives 0.
  if (v <= 1e-7f) return -120.0f;
  return 20.0f * std::log10(v);
}

AudioStats audio_stats(std::span<const float> samples) {
  AudioStats stats;
  // An empty take keeps every level at -120.
  if (samples.empty()) return stats;

  // One pass: the peak and each whole frame's RMS.
  float peak = 0;
  float active = 0;
  float noise = 0;
  // Samples past the last whole frame are left out of the RMS; the loop further down still folds
  // them into the peak.
  const std::size_t frames = samples.size() / kFrameLength;
  std::vector<float> rms(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * kFrameLength;
    double sum = 0;
    float frame_peak = 0;
    for (std::size_t i = 0; i < kFrameLength; ++i) {
      const double x = frame[i];
      // The sum is kept in double to limit rounding over the 320 squares.
      sum += x * x;
      frame_peak = std::max(frame_peak, std::fabs(frame[i]));
    }
    peak = std::max(peak, frame_peak);
    rms[f] = static_cast<float>(std::sqrt(sum / static_cast<double>(kFrameLength)));
  }
  for (std::size_t i = frames * kFrameLength; i < samples.size(); ++i) {
    peak = std::max(peak, std::fabs(samples[i]));
  }

  // With fewer than 320 samples the speech level is the peak and the noise stays 0, which dbfs
  // turns into -120.
  if (frames == 0) {
    active = peak;
  } else {
    // Two order statistics, without sorting every frame.
    const float last = static_cast<float>(frames - 1);
    const auto at = [&](float fraction) {
      const float index = std::min(std::round(fraction * last), last);
      const auto nth = rms.begin() + static_cast<std::ptrdiff_t>(index);
      // nth_element reorders rms around the chosen index. The second call works on the already
      // reordered vector and still yields the right element.
      std::nth_element(rms.begin(), nth, rms.end());
      return *nth;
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
  // A NaN is returned unclamped. apply_gain and to_i16_with_gain then apply no gain, because NaN >
  // 0 is false.
  if (std::isnan(gain)) return gain;
  return std::clamp(gain, 0.0f, 30.0f);
}

void apply_gain(std::vector<float>& samples, float gain_db) {
  // Zero, negative and NaN gains all leave the samples untouched.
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
    // The clamp comes before the scaling, and the cast truncates toward zero. So 0.5 becomes 16383
    // and -1 becomes -32767, and -32768 never appears.
    out.push_back(static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
  }
  return out;
}

// This matches apply_gain on a copy followed by to_i16, but leaves the caller's samples unchanged.
std::vector<std::int16_t> to_i16_with_gain(std::span<const float> samples, float gain_db) {
  std::vector<std::int16_t> out(samples.size());
  const bool raise = gain_db > 0;
  const float factor = raise ? std::pow(10.0f, gain_db / 20.0f) : 1.0f;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float x = samples[i];
    // A NaN sample stays NaN after the multiply and becomes 0 on the next line.
    if (raise) x = std::clamp(x * factor, -1.0f, 1.0f);
    out[i] = std::isnan(x) ? std::int16_t{0}
                           : static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  }
  return out;
}

std::vector<double> frame_rms(std::span<const std::int16_t> samples) {
  const std::size_t frames = samples.size() / kFrameLength;
  std::vector<double> rms;
  rms.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    // A 64-bit sum holds the worst case: 320 × 32768² is about 3.4e11.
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
  // The threshold is 2.5 times the value at index size/4 of a sorted copy. With 8 frames that is
  // index 2: a value of 12 gives 30 (the floor), and 20 gives 50.
  std::vector<double> sorted(frame_rms.begin(), frame_rms.end());
  std::sort(sorted.begin(), sorted.end());
  const double threshold = std::max(2.5 * sorted[sorted.size() / 4], kThresholdFloor);
  // std::max returns its first argument when that is NaN, so a NaN product is replaced here by the
  // floor.
  return std::isnan(threshold) ? kThresholdFloor : threshold;
}

std::vector<std::int16_t> trim_to_speech(std::span<const std::int16_t> samples) {
  if (samples.empty()) return {};
  const auto loud = loud_frames(samples);
  const auto first = std::find(loud.begin(), loud.end(), true);
  // When no frame is loud, including takes under one frame, the whole take is copied.
  if (first == loud.end()) return {samples.begin(), samples.end()};
  const auto last = std::find(loud.rbegin(), loud.rend(), true);

  const std::size_t first_frame = static_cast<std::size_t>(first - loud.begin());
  // Converts the reverse position back to a forward index. With 10 frames and the last loud one at
  // 7, the reverse distance is 2, and 10 − 1 − 2 = 7.
  const std::size_t last_frame = loud.size() - 1 - static_cast<std::size_t>(last - loud.rbegin());
  const std::size_t start_at = first_frame * kFrameLength;
  // Example: a first loud frame of 20 gives start_at 6400 and a start of 1600. A first loud frame
  // of 10 gives 3200, which is under the margin, so the start is 0. The end adds the margin after
  // the last loud frame and is capped at the take's length.
  const std::size_t start = start_at > kTrimMargin ? start_at - kTrimMargin : 0;
  const std::size_t end = std::min((last_frame + 1) * kFrameLength + kTrimMargin, samples.size());
  return {samples.begin() + static_cast<std::ptrdiff_t>(start),
          samples.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::uint32_t speech_ms(std::span<const std::int16_t> samples) {
  const auto loud = loud_frames(samples);
  std::uint32_t count = 0;
  for (std::size_t k = 0; k < loud.size(); ++k) {
    // A frame counts when it, or a neighbour, is loud. The pattern 0 1 0 0 0 1 counts frames 0, 1,
    // 2, 4 and 5, which gives 100 ms.
    const bool near = loud[k] || (k > 0 && loud[k - 1]) || (k + 1 < loud.size() && loud[k + 1]);
    if (near) ++count;
  }
  return count * 20;
}

SpeechSpan speech_span(std::span<const std::int16_t> samples) {
  // This is the answer for a take with no whole frame or no loud frame: everything kept, no
  // speech.
  SpeechSpan out{0, samples.size(), 0};
  const auto rms = frame_rms(samples);
  if (rms.empty()) return out;
  const double threshold = vad_threshold(rms);
  std::size_t first = rms.size();
  std::size_t last = 0;
  for (std::size_t f = 0; f < rms.size(); ++f) {
    if (rms[f] > threshold) {
      // first is set only by the earliest loud frame; last moves to every later one.
      first = std::min(first, f);
      last = f;
    }
  }
  if (first == rms.size()) return out;  // no loud frame: the whole take, no speech
  const std::size_t start_at = first * kFrameLength;
  out.begin = start_at > kTrimMargin ? start_at - kTrimMargin : 0;
  out.end = std::min((last + 1) * kFrameLength + kTrimMargin, samples.size());
  // The kept span starts on a frame boundary, so its frames are frames of the whole take;
  // speech in it is measured against its own threshold, as speech_ms of the copy would be.
  const std::size_t from = out.begin / kFrameLength;
  // Example: begin 1600 and end 14720 give from = 5 and a length of 41 frames. The division floors
  // a partial tail just as frame_rms of the copy would.
  const std::span<const double> kept(rms.data() + from, (out.end - out.begin) / kFrameLength);
  if (kept.empty()) return out;
  // The threshold is recomputed over the kept frames only, so it can differ from the whole take's
  // threshold.
  const double kept_threshold = vad_threshold(kept);
  std::uint32_t count = 0;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const bool near = kept[k] > kept_threshold || (k > 0 && kept[k - 1] > kept_threshold) ||
                      (k + 1 < kept.size() && kept[k + 1] > kept_threshold);
    if (near) ++count;
  }
  out.speech_ms = count * 20;
  return out;
}

std::uint32_t clear_speech_ms(std::span<const std::int16_t> samples) {
  const auto loud = loud_frames(samples);
  std::uint32_t frames = 0;
  std::uint32_t run = 0;
  // Running k up to loud.size() adds one pass that closes a run reaching the end. For example, 1 1
  // 1 0 1 1 counts only the first run: 60 ms.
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
    // This accumulates in float, unlike frame_rms's integer sum.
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
  // Closes a run that lasts to the final frame.
  if (run >= 3) total += run;
  return total;
}

}  // namespace

SpeechCheck recent_speech(SpeechReference& reference, std::span<const float> frame_rms) {
  constexpr std::uint32_t kFrameMs = 20;
  constexpr float kHysteresis = 0.178f;
  const std::size_t n = frame_rms.size();
  // For an empty window the reference is left alone and validity simply echoes whether it is
  // confirmed.
  if (n == 0) return {reference.confirmed, 0, false};

  std::vector<float> sorted(frame_rms.begin(), frame_rms.end());
  std::sort(sorted.begin(), sorted.end());
  // The threshold is 2.5 times the element at (n − 1)/10, with a floor. With n = 20 that is index
  // 1.
  const float threshold = std::max(2.5f * sorted[(n - 1) / 10], 0.00018f);
  // With n = 20, 0.95 × 19 = 18.05 rounds to index 18.
  const auto p95_index = static_cast<std::size_t>(std::lround(0.95f * static_cast<float>(n - 1)));
  const float p95 = sorted[std::min(p95_index, n - 1)];

  const std::uint32_t clear_ms = frames_in_runs(frame_rms, threshold) * kFrameMs;
  float hysteresis = 0;
  // Without 600 ms of clear speech, an unconfirmed reference yields an invalid check. A confirmed
  // one is measured against its stored level.
  if (clear_ms < kClearSpeechMs) {
    if (!reference.confirmed) return {false, 0, false};
    hysteresis = reference.level * kHysteresis;
  } else {
    // P: frames not above the threshold; the level is four times the median of the rest,
    // at most the 95th percentile.
    const auto quiet = static_cast<std::size_t>(
        std::upper_bound(sorted.begin(), sorted.end(), threshold) - sorted.begin());
    float level = p95;
    // Example: n = 20 and quiet = 12 give index 12 + 4 = 16, and the level becomes min(p95, 4 ×
    // sorted[16]).
    if (quiet < n) level = std::min(p95, 4.0f * sorted[quiet + (n - quiet) / 2]);
    // Once the reference is confirmed, a quieter window never lowers its level.
    if (reference.confirmed) level = std::max(level, reference.level);
    reference = {true, level};
    hysteresis = level * kHysteresis;
  }
  // Speech counts frames in runs of at least three that lie above the hysteresis level, rather
  // than above the window's threshold.
  const std::uint32_t speech_ms = frames_in_runs(frame_rms, hysteresis) * kFrameMs;
  return {true, speech_ms, clear_ms >= kClearSpeechMs};
}

}  // namespace sorv_lib::vad
