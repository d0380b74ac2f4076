// Tells which of a few known recordings a decoded upload holds, the way a test's stand-in
// relay chooses its answer: each recording's loudness contour (log energy of 10 ms frames)
// is compared with the upload's at the best alignment. A test cannot pass with an answer the
// audio does not support.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorv_test {

struct SpeechCandidate {
  std::string text;                  // what the recording says
  std::vector<std::int16_t> samples;  // 16 kHz mono
};

struct SpeechMatch {
  std::optional<std::size_t> index;  // the candidate, when one fits clearly
  std::vector<double> scores;        // every candidate's best correlation, in order
};

// The contour correlation of each candidate with the upload (16 kHz mono); a candidate fits
// when its score is at least `min_score` and beats every other by `min_margin`.
SpeechMatch match_speech(const std::vector<std::int16_t>& upload,
                         const std::vector<SpeechCandidate>& candidates, double min_score = 0.75,
                         double min_margin = 0.1);

}  // namespace sorv_test
