// Levels of a recording, the make-up gain, the 16-bit conversion and the voice-activity
// detector that trims a take to its speech. Pure functions over caller-owned samples; safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sorv_lib::vad {

inline constexpr std::size_t kFrameLength = 320;  // 20 ms at 16 kHz
inline constexpr std::size_t kTrimMargin = 4800;  // 300 ms at 16 kHz
inline constexpr double kThresholdFloor = 30.0;   // 16-bit units, about -61 dBFS
// Speech that lasts this long in runs of clear frames is someone speaking, not a click.
inline constexpr std::uint32_t kClearSpeechMs = 600;

// Levels in dBFS (-120 for silence).
struct AudioStats {
  float peak_dbfs = -120;
  float active_dbfs = -120;  // 95th-percentile frame RMS: the speech level
  float noise_dbfs = -120;   // 10th-percentile frame RMS: the noise floor
  float gain_db = 0;         // make-up gain applied when the recording stopped
};

// -120 when v <= 1e-7, else 20 log10(v).
float dbfs(float v);

// Peak, speech level and noise floor of float samples (-1...1) over 320-sample frames.
AudioStats audio_stats(std::span<const float> samples);

// The make-up gain for these levels: the peak reaches at most -6 dBFS while the noise floor
// stays at or below -40 dBFS, limited to 0...30 dB.
float normalisation_gain_db(const AudioStats& stats);
// Multiplies every sample by the gain (when positive), clipping to -1...1.
void apply_gain(std::vector<float>& samples, float gain_db);

// Clip to -1...1, scale by 32767, truncate toward zero.
std::vector<std::int16_t> to_i16(std::span<const float> samples);
// apply_gain then to_i16, in one pass over samples the caller keeps.
std::vector<std::int16_t> to_i16_with_gain(std::span<const float> samples, float gain_db);

// RMS of every whole 320-sample frame, in 16-bit units.
std::vector<double> frame_rms(std::span<const std::int16_t> samples);
// Speech threshold from the quiet quarter of the frames (not empty).
double vad_threshold(std::span<const double> frame_rms);
// The span from 300 ms before the first loud frame to 300 ms after the last one, copied.
std::vector<std::int16_t> trim_to_speech(std::span<const std::int16_t> samples);
// Milliseconds of speech: frames that are loud or next to a loud one, 20 ms each.
std::uint32_t speech_ms(std::span<const std::int16_t> samples);

// Where trim_to_speech cuts, and speech_ms of what it keeps, from one pass over the frames.
struct SpeechSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint32_t speech_ms = 0;
};
SpeechSpan speech_span(std::span<const std::int16_t> samples);
// Milliseconds of clear speech: loud frames in runs of at least three, 20 ms each.
std::uint32_t clear_speech_ms(std::span<const std::int16_t> samples);

// The watchers' detector on 32-bit frame levels: a speech level learned during the take,
// used with hysteresis to tell speech from background.
struct SpeechReference {
  bool confirmed = false;  // a window held 600 ms of clear speech once
  float level = 0;         // frame RMS (samples in -1...1); only ever rises once confirmed
};
struct SpeechCheck {
  bool valid = false;  // the reference is confirmed and speech_ms was measured with it
  std::uint32_t speech_ms = 0;
  bool spoke = false;  // the window holds at least 600 ms of clear speech
};
// RMS of every whole 320-sample frame of float samples, in 32-bit floats.
std::vector<float> frame_rms_f32(std::span<const float> samples);
// Measures a window of frame levels and updates the reference.
SpeechCheck recent_speech(SpeechReference& reference, std::span<const float> frame_rms);

}  // namespace sorv_lib::vad
