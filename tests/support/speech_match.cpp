/*
 * Picks which of several candidate recordings an upload holds by comparing loudness contours.
 * `contour` turns a signal into per-frame log energies trimmed to its loud span, `correlation`
 * scores one alignment of two contours, and `match_speech` keeps each candidate's best score over
 * lags of -50 to +50 frames. It then names the candidate that reaches `min_score` and beats every
 * other score by `min_margin`. A candidate whose contour length is out of ratio with the upload's
 * keeps a score of -1.
 */
#include "support/speech_match.h"

#include <algorithm>
#include <cmath>

namespace sorv_test {

namespace {

constexpr std::size_t kFrame = 160;  // 10 ms at 16 kHz

// Log energy per frame, from the first to the last frame above the quiet level.
std::vector<double> contour(const std::vector<std::int16_t>& samples) {
  std::vector<double> out;
  // Trailing samples that do not fill a whole frame are dropped, so fewer than 160 samples give an
  // empty contour.
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    double sum = 0;
    for (std::size_t i = 0; i < kFrame; ++i) sum += double(samples[at + i]) * samples[at + i];
    // The +1.0 keeps the logarithm finite on digital silence: an all-zero frame gives 0 dB, while
    // a full-scale frame (mean square about 1.07e9) gives about 90.3 dB.
    out.push_back(10 * std::log10(sum / kFrame + 1.0));
  }
  if (out.empty()) return out;
  const double peak = *std::max_element(out.begin(), out.end());
  // A frame counts as loud within 35 dB of the peak; only the quiet frames at either end are cut,
  // and quiet frames between loud ones stay.
  const auto loud = [&](double v) { return v > peak - 35; };
  const auto first = std::find_if(out.begin(), out.end(), loud);
  // `base()` of the reverse iterator points one past the last loud frame, so the copied range
  // includes it; the peak frame is always loud, so a non-empty contour stays non-empty.
  const auto last = std::find_if(out.rbegin(), out.rend(), loud).base();
  return std::vector<double>(first, last);
}

// Pearson correlation of `a` with `b` shifted by `lag` frames, over their overlap.
double correlation(const std::vector<double>& a, const std::vector<double>& b, long lag) {
  const long from = std::max(0L, -lag);
  const long to = std::min(long(b.size()), long(a.size()) - lag);
  // The overlap must cover at least 80% of the shorter contour. Example: a has 100 frames, b has
  // 90, lag -20: from 20, to min(90, 120) = 90, overlap 70 < 72, so -1.
  if (to - from < long(std::min(a.size(), b.size()) * 8 / 10)) return -1;
  double ma = 0, mb = 0;
  for (long i = from; i < to; ++i) {
    ma += a[std::size_t(i + lag)];
    mb += b[std::size_t(i)];
  }
  const double n = double(to - from);
  ma /= n;
  mb /= n;
  double dot = 0, ea = 0, eb = 0;
  for (long i = from; i < to; ++i) {
    const double x = a[std::size_t(i + lag)] - ma;
    const double y = b[std::size_t(i)] - mb;
    dot += x * y;
    ea += x * x;
    eb += y * y;
  }
  // A flat contour has no variance, so it scores -1 instead of dividing by zero.
  if (ea <= 0 || eb <= 0) return -1;
  return dot / std::sqrt(ea * eb);
}

}  // namespace

SpeechMatch match_speech(const std::vector<std::int16_t>& upload,
                         const std::vector<SpeechCandidate>& candidates, double min_score,
                         double min_margin) {
  SpeechMatch match;
  const auto heard = contour(upload);
  for (const auto& candidate : candidates) {
    const auto said = contour(candidate.samples);
    double best = -1;
    // The lengths must agree within a quarter; the alignment may move by half a second.
    const double ratio = said.empty() ? 0 : double(heard.size()) / double(said.size());
    if (ratio > 0.75 && ratio < 1.33) {
      for (long lag = -50; lag <= 50; ++lag) best = std::max(best, correlation(heard, said, lag));
    }
    match.scores.push_back(best);
  }
  for (std::size_t i = 0; i < match.scores.size(); ++i) {
    bool clear = match.scores[i] >= min_score;
    // With one candidate only `min_score` applies. With a positive margin at most one candidate
    // can be clear; otherwise the last clear one is kept.
    for (std::size_t k = 0; k < match.scores.size() && clear; ++k) {
      if (k != i && match.scores[i] - match.scores[k] < min_margin) clear = false;
    }
    if (clear) match.index = i;
  }
  return match;
}

}  // namespace sorv_test
