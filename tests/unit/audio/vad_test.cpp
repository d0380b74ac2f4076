/*
 * Checks the level and voice-activity helpers on 16 kHz audio cut into frames of kFrameLength
 * samples. It covers per-take level statistics and the normalisation gain taken from them,
 * applying gain and converting to 16-bit samples, the speech threshold, trimming a take to its
 * loud frames plus kTrimMargin on each side, and speech duration in milliseconds. speech_span is
 * compared with trim_to_speech and speech_ms, so the one-pass path and the two-step path cannot
 * drift apart. recent_speech is stateful: it reads and updates a SpeechReference that carries the
 * learned speaker level from one window to the next. One test shells out to espeak-ng and sox and
 * compares the detected speech bounds with the sox silence effect.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "audio/vad.h"
#include "support/command.h"
#include "support/test_support.h"

using namespace sorv_lib::vad;
using sorv_test::run_command;
using sorv_test::shell_quote;

namespace {

// Whole frames of a square wave: each frame's RMS is exactly its amplitude.
std::vector<float> frames_at(const std::vector<float>& amplitudes) {
  std::vector<float> out;
  for (float a : amplitudes) {
    // Alternating signs keep the mean at zero while every sample has magnitude a, so the frame RMS
    // is exactly |a|.
    for (std::size_t i = 0; i < kFrameLength; ++i) out.push_back(i % 2 ? a : -a);
  }
  return out;
}

// Converts dBFS to linear amplitude: -20 dB gives 0.1, and -70 dB gives about 0.000316.
float from_db(float db) {
  return std::pow(10.0f, db / 20.0f);
}

// These are the same square-wave frames as frames_at, but as 16-bit samples; -a promotes to int,
// so it is cast back.
std::vector<std::int16_t> i16_frames(const std::vector<std::int16_t>& amplitudes) {
  std::vector<std::int16_t> out;
  for (auto a : amplitudes) {
    for (std::size_t i = 0; i < kFrameLength; ++i) out.push_back(i % 2 ? a : std::int16_t(-a));
  }
  return out;
}

}  // namespace

TEST(AudioStats, SilenceAndShortInput) {
  // An empty take reports the -120 dBFS floor for every level and a gain of zero.
  const auto empty = audio_stats({});
  EXPECT_EQ(empty.peak_dbfs, -120);
  EXPECT_EQ(empty.active_dbfs, -120);
  EXPECT_EQ(empty.noise_dbfs, -120);
  EXPECT_EQ(empty.gain_db, 0);

  const auto silence = audio_stats(std::vector<float>(16000, 0.0f));
  EXPECT_EQ(silence.peak_dbfs, -120);
  EXPECT_EQ(silence.active_dbfs, -120);
  EXPECT_EQ(silence.noise_dbfs, -120);
  EXPECT_EQ(normalisation_gain_db(silence), 30);  // min(114, 80) limited to 30
  std::vector<float> samples(320, 0.0f);
  // Scaling zero samples by 30 dB still gives zeros, so the capped boost on silence yields an
  // all-zero 16-bit take.
  apply_gain(samples, 30);
  EXPECT_EQ(to_i16(samples), std::vector<std::int16_t>(320, 0));

  // 319 samples is one short of a whole 320-sample frame, so there is no frame level: the active
  // level falls back to the peak, and the noise floor to -120.
  std::vector<float> short_take(319, 0.0f);
  short_take[100] = -0.5f;
  const auto s = audio_stats(short_take);
  // |-0.5| gives 20*log10(0.5) = -6.0206 dBFS.
  EXPECT_NEAR(s.peak_dbfs, -6.0206f, 1e-3f);
  EXPECT_EQ(s.active_dbfs, s.peak_dbfs);
  EXPECT_EQ(s.noise_dbfs, -120);
}

TEST(AudioStats, PercentilesOfFrameLevels) {
  // 100 frames: 21 at -70 dBFS, 79 at -20 dBFS. Index round(0.1 * 99) = 10 is the noise
  // floor, round(0.95 * 99) = 94 the speech level.
  std::vector<float> amplitudes(21, from_db(-70));
  amplitudes.resize(100, from_db(-20));
  auto samples = frames_at(amplitudes);
  // At 0.05, about -26 dBFS, these samples stay below the loud frames' 0.1, so the expected peak
  // is still -20.
  samples.resize(samples.size() + 100, 0.05f);  // a partial frame counts only for the peak
  const auto s = audio_stats(samples);
  EXPECT_NEAR(s.peak_dbfs, -20, 0.01);
  EXPECT_NEAR(s.active_dbfs, -20, 0.01);
  EXPECT_NEAR(s.noise_dbfs, -70, 0.01);
  // By the rule traced in GainRule, min(-6 - (-20), -40 - (-70)) = min(14, 30) = 14 dB.
  EXPECT_NEAR(normalisation_gain_db(s), 14, 0.01);

  // With only 10 quiet frames, index 10 is already a loud one.
  amplitudes.assign(10, from_db(-70));
  amplitudes.resize(100, from_db(-20));
  // Index 10 of the sorted levels now lands on the first -20 dBFS frame, so the noise floor rises
  // to -20.
  EXPECT_NEAR(audio_stats(frames_at(amplitudes)).noise_dbfs, -20, 0.01);
}

TEST(AudioStats, GainRule) {
  struct Case {
    float peak, noise, gain;
  };
  // The rows fit gain = min(-6 - peak, -40 - noise), held to 0..30 dB. Peak -20 and noise -50 give
  // min(14, 10) = 10. Peak 0 and noise -10 give min(-6, 30), which is raised to 0. Peak -60 and
  // noise -100 give min(54, 60), which is capped at 30.
  for (auto c : {Case{-20, -70, 14}, Case{-20, -50, 10}, Case{-3, -80, 0}, Case{-120, -120, 30},
                 Case{-60, -100, 30}, Case{0, -10, 0}}) {
    AudioStats s;
    s.peak_dbfs = c.peak;
    s.noise_dbfs = c.noise;
    EXPECT_NEAR(normalisation_gain_db(s), c.gain, 1e-4) << c.peak << " " << c.noise;
  }
  // A NaN peak drops out of the minimum, leaving only the noise term -40 - (-50) = 10.
  AudioStats nan_peak;
  nan_peak.peak_dbfs = std::nanf("");
  nan_peak.noise_dbfs = -50;
  EXPECT_NEAR(normalisation_gain_db(nan_peak), 10, 1e-4);

  std::vector<float> samples{0.1f, -0.1f, 0.6f, -0.9f};
  apply_gain(samples, 20);  // x10, clipped
  // 0.1 times 10 reaches 1.0 only within float rounding, hence NEAR here and exact equality for
  // the clipped 6.0 and -9.0.
  EXPECT_NEAR(samples[0], 1.0f, 1e-6f);
  EXPECT_NEAR(samples[1], -1.0f, 1e-6f);
  EXPECT_EQ(samples[2], 1.0f);
  EXPECT_EQ(samples[3], -1.0f);
  samples = {0.5f};
  // 0 dB is a factor of exactly one, so the sample stays bit-identical.
  apply_gain(samples, 0);
  EXPECT_EQ(samples[0], 0.5f);
}

TEST(ToI16, ClipsScalesAndTruncates) {
  const std::vector<float> in{-1.0f, 1.0f, 1.5f, -7.0f,         0.99999f,
                              -0.5f, 0.5f, 0.0f, std::nanf(""), 1e-6f};
  // Samples are clipped to [-1, 1], scaled by 32767 and truncated toward zero. 0.99999 gives
  // 32766.67 and keeps 32766, -0.5 gives -16383.5 and keeps -16383, and NaN maps to 0.
  const std::vector<std::int16_t> out{-32767, 32767, 32767, -32767, 32766, -16383, 16383, 0, 0, 0};
  EXPECT_EQ(to_i16(in), out);
}

TEST(ToI16, WithGainIsTheGainThenTheConversion) {
  const std::vector<float> in{-1.0f, 1.0f, 0.4f, -0.4f, 0.0004f, std::nanf(""), 1e-6f, -0.02f};
  // The fused call must match apply_gain followed by to_i16 for negative, fractional, large and
  // NaN gains, so either path gives the same take.
  for (float gain : {0.0f, -3.0f, 0.5f, 12.0f, 30.0f, std::nanf("")}) {
    std::vector<float> raised = in;
    apply_gain(raised, gain);
    EXPECT_EQ(to_i16_with_gain(in, gain), to_i16(raised)) << gain;
  }
}

TEST(Vad, ThresholdFromTheQuietQuarter) {
  // Levels far below the floor give the floor of 30.
  EXPECT_EQ(vad_threshold(std::vector<double>{1, 2, 3}), 30);                   // floor
  // Sorted, the levels are 100..500; index 1 holds 200, and the expected threshold is 2.5 times
  // that.
  EXPECT_EQ(vad_threshold(std::vector<double>{400, 100, 300, 200, 500}), 500);  // index 5/4 = 1
  EXPECT_EQ(vad_threshold(std::vector<double>{std::nan(""), std::nan("")}), 30);
  // 319 samples make no whole frame, so no RMS values come back.
  EXPECT_EQ(frame_rms(std::vector<std::int16_t>(319, 1000)).size(), 0u);
  const auto rms = frame_rms(i16_frames({100, 2000}));
  ASSERT_EQ(rms.size(), 2u);
  // A square wave of amplitude 100 has an RMS of exactly 100, so exact double equality holds.
  EXPECT_DOUBLE_EQ(rms[0], 100);
  EXPECT_DOUBLE_EQ(rms[1], 2000);
}

TEST(Vad, TrimAndSpeechOfOneLoudFrame) {
  // Ten seconds of quiet with one loud frame in the middle.
  std::vector<std::int16_t> amplitudes(500, 5);
  // At 3000 against quiet frames of 5, this single frame is the only one expected to count as
  // loud.
  amplitudes[250] = 3000;
  const auto take = i16_frames(amplitudes);
  const auto kept = trim_to_speech(take);
  // The kept span is the loud frame plus kTrimMargin on each side; the 4800-sample offset below
  // shows the margin is 300 ms at 16 kHz.
  ASSERT_EQ(kept.size(), kFrameLength + 2 * kTrimMargin);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), take.begin() + 250 * 320 - 4800));
  // 60 ms is three 20 ms frames for one loud frame in the middle; at either end of the take, the
  // cases below expect only two frames, 40 ms.
  EXPECT_EQ(speech_ms(take), 60u);

  amplitudes.assign(500, 5);
  amplitudes[0] = 3000;
  const auto first = i16_frames(amplitudes);
  const auto kept_first = trim_to_speech(first);
  // A loud first frame has no room before it, so only the trailing margin is kept.
  ASSERT_EQ(kept_first.size(), kFrameLength + kTrimMargin);
  EXPECT_TRUE(std::equal(kept_first.begin(), kept_first.end(), first.begin()));
  EXPECT_EQ(speech_ms(first), 40u);

  amplitudes.assign(500, 5);
  amplitudes[499] = 3000;
  const auto last = i16_frames(amplitudes);
  // A loud last frame has no room after it, so only the leading margin is kept.
  EXPECT_EQ(trim_to_speech(last).size(), kFrameLength + kTrimMargin);
  EXPECT_EQ(speech_ms(last), 40u);
}

TEST(Vad, SilenceNoiseAndShortInputHaveNoSpeech) {
  std::mt19937 rng(3);
  // Noise that is loud but statistically even across frames must still count as no speech.
  std::normal_distribution<float> gauss(0, 3000);
  std::vector<std::int16_t> noise(16000 * 5);
  // The clamp keeps the Gaussian draw inside the int16 range before the cast.
  for (auto& x : noise) x = static_cast<std::int16_t>(std::clamp(gauss(rng), -32767.f, 32767.f));
  const std::vector<std::int16_t> silence(16000 * 5, 0);
  // Every frame at 8000 is loud, yet with no quieter frames nothing stands out as speech.
  const auto equal = i16_frames(std::vector<std::int16_t>(100, 8000));

  using Take = const std::vector<std::int16_t>*;
  for (Take take : std::initializer_list<Take>{&noise, &silence, &equal}) {
    EXPECT_EQ(speech_ms(*take), 0u);
    EXPECT_EQ(trim_to_speech(*take), *take);  // no loud frame: kept whole
  }
  EXPECT_TRUE(trim_to_speech({}).empty());
  EXPECT_EQ(speech_ms({}), 0u);
  // The samples are loud but shorter than one frame, so there is nothing to measure.
  const std::vector<std::int16_t> tiny(300, 20000);
  EXPECT_EQ(trim_to_speech(tiny), tiny);
  EXPECT_EQ(speech_ms(tiny), 0u);
}

// The stop path cuts and measures in one pass over the frames what trim_to_speech and
// speech_ms of the cut give.
TEST(Vad, SpeechSpanIsTheTrimAndTheSpeechInIt) {
  // The fixed seed makes the noise, and so the expected spans, the same on every run.
  std::mt19937 rng(9);
  std::normal_distribution<float> gauss(0, 40);
  auto noisy = [&](std::size_t frames, std::vector<std::pair<std::size_t, std::size_t>> bursts) {
    // The 123 extra samples leave a trailing partial frame, which is why span.end is checked
    // against the full size.
    std::vector<std::int16_t> out(frames * kFrameLength + 123);
    for (auto& x : out) x = static_cast<std::int16_t>(gauss(rng));
    for (auto [from, to] : bursts) {
      for (std::size_t i = from * kFrameLength; i < to * kFrameLength; ++i) {
        // Bursts replace whole frames with a tone of amplitude 6000, far above the noise with a
        // standard deviation of 40.
        out[i] = static_cast<std::int16_t>(6000 * std::sin(0.07 * double(i)));
      }
    }
    return out;
  };
  std::vector<std::int16_t> one(500 * kFrameLength, 5);
  std::fill_n(one.begin() + 250 * kFrameLength, kFrameLength, 3000);
  const struct {
    const char* name;
    std::vector<std::int16_t> take;
  } cases[] = {
      {"empty", {}},
      {"less than a frame", std::vector<std::int16_t>(300, 20000)},
      {"silence", std::vector<std::int16_t>(16000, 0)},
      {"all frames equal", i16_frames(std::vector<std::int16_t>(100, 8000))},
      {"one loud frame", one},
      {"speech at the very start", noisy(300, {{0, 40}})},
      {"speech at the very end", noisy(300, {{250, 300}})},
      {"two sentences in a long quiet", noisy(1500, {{200, 260}, {900, 1000}})},
      {"speech in the first 15 frames", noisy(200, {{3, 10}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SpeechSpan span = speech_span(c.take);
    const auto kept = trim_to_speech(c.take);
    ASSERT_LE(span.end, c.take.size());
    // Span length, offset and speech count are each compared with the two-step result.
    ASSERT_EQ(span.end - span.begin, kept.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), c.take.begin() + span.begin));
    EXPECT_EQ(span.speech_ms, speech_ms(kept));
  }
}

// Real speech from espeak-ng, resampled by sox and padded with silence: the loud frames begin
// and end where sox's silence detection (at the detector's floor, about -61 dBFS) puts the
// speech, and the trim keeps 300 ms around them.
TEST(Vad, SpeechBoundsAgreeWithSoxSilenceDetection) {
  sorv_test::TempDir dir;
  const auto wav = dir / "speech.wav";
  const auto padded = dir / "padded.raw";
  // Headerless 16 kHz mono signed 16-bit samples, the layout the samples are read back in.
  const std::string raw = "-t raw -r 16000 -c 1 -b 16 -e signed";
  ASSERT_EQ(run_command("espeak-ng -w " + shell_quote(wav) +
                        " 'Sorvanel turns what you say into text, quickly.' 2>&1")
                .exit_code,
            0);
  // The pad adds 1.3 s of silence before the speech and 0.9 s after it.
  ASSERT_EQ(run_command("sox " + shell_quote(wav) + " " + raw + " " + shell_quote(padded) +
                        " pad 1.3 0.9 2>&1")
                .exit_code,
            0);
  const auto samples = sorv_test::read_s16(padded);
  // The 2.2 s of padding alone is under three seconds, so this also requires some speech.
  ASSERT_GT(samples.size(), 16000u * 3);

  const auto lead = dir / "lead.raw";
  const auto trail = dir / "trail.raw";
  // This silence effect drops leading audio until 0.02 s stays above -61 dB; placed between two
  // reverse effects, it trims the end instead.
  const std::string detect = " silence 1 0.02 -61d";
  ASSERT_EQ(run_command("sox " + raw + " " + shell_quote(padded) + " " + raw + " " +
                        shell_quote(lead) + detect + " 2>&1")
                .exit_code,
            0);
  ASSERT_EQ(run_command("sox " + raw + " " + shell_quote(padded) + " " + raw + " " +
                        shell_quote(trail) + " reverse" + detect + " reverse 2>&1")
                .exit_code,
            0);
  // The lead file lacks the leading silence, so its shortfall against the whole take is the sample
  // where sox puts the start.
  const long sox_start = long(samples.size()) - long(sorv_test::read_s16(lead).size());
  // The trail file keeps everything up to the end of speech, so its length is the end sample.
  const long sox_end = long(sorv_test::read_s16(trail).size());
  // A start past 16000 samples shows that sox skipped at least a second of the 1.3 s pad.
  ASSERT_GT(sox_start, 16000);
  ASSERT_GT(sox_end, sox_start);

  const auto rms = frame_rms(samples);
  const double threshold = vad_threshold(rms);
  long first = -1, last = -1;
  // Finds the first and last frame above the threshold, which the trim checked below is expected
  // to surround.
  for (std::size_t i = 0; i < rms.size(); ++i) {
    if (rms[i] > threshold) {
      if (first < 0) first = long(i);
      last = long(i);
    }
  }
  ASSERT_GE(first, 0);
  // Four frames of tolerance either way: 1280 samples, or 80 ms.
  const long tolerance = 4 * long(kFrameLength);
  EXPECT_NEAR(first * long(kFrameLength), sox_start, tolerance);
  EXPECT_NEAR((last + 1) * long(kFrameLength), sox_end, tolerance);

  const auto kept = trim_to_speech(samples);
  // The trim is expected to start kTrimMargin before the first loud frame and end kTrimMargin
  // after the last; the 1.3 s and 0.9 s pads leave room for both margins.
  const long start = first * long(kFrameLength) - long(kTrimMargin);
  const long end = (last + 1) * long(kFrameLength) + long(kTrimMargin);
  ASSERT_EQ(long(kept.size()), end - start);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), samples.begin() + start));
  // Speech is most of the kept span, none of the padding.
  EXPECT_GT(speech_ms(samples), 1000u);
  // Dividing by 16 converts the kept span to milliseconds at 16 samples per ms.
  EXPECT_LE(speech_ms(samples), std::uint32_t((end - start) / 16));
}

TEST(RecentSpeech, LearnsTheSpeakersLevelAndMeasuresWithHysteresis) {
  const auto frames = [](std::initializer_list<std::pair<float, int>> runs) {
    std::vector<float> v;
    // Each run appends count copies of one frame level.
    for (auto [level, count] : runs) v.insert(v.end(), count, level);
    return v;
  };
  struct Case {
    const char* name;
    SpeechReference before;
    std::vector<float> window;
    SpeechCheck expected;
    SpeechReference after;
  };
  // Each case starts from a reference state, feeds in one window of frame levels, and checks both
  // the result and how the reference changed.
  const Case cases[] = {
      {"empty window", {}, {}, {false, 0, false}, {}},
      {"empty window, confirmed", {true, 0.1f}, {}, {true, 0, false}, {true, 0.1f}},
      {"all frames equal", {}, frames({{0.01f, 100}}), {false, 0, false}, {}},
      {"all frames equal, confirmed",
       {true, 0.1f},
       frames({{0.01f, 100}}),
       {true, 0, false},
       {true, 0.1f}},
      // One second of clear speech: the level is the 95th percentile, capped at four times
      // the median of the loud frames.
      {"clear speech confirms",
       {},
       frames({{0.001f, 75}, {0.1f, 50}}),
       {true, 1000, true},
       {true, 0.1f}},
      // Runs of two frames are clicks, not speech.
      {"short runs",
       {},
       frames({{0.001f, 60}, {0.1f, 2}, {0.001f, 1}, {0.1f, 2}, {0.001f, 1}, {0.1f, 2}}),
       {false, 0, false},
       {}},
      // A soft voice after confirmation counts through the hysteresis level (0.178 of it).
      {"soft voice, confirmed",
       {true, 0.1f},
       frames({{0.001f, 80}, {0.03f, 20}}),
       {true, 400, false},
       {true, 0.1f}},
      {"soft voice below the hysteresis",
       {true, 0.5f},
       frames({{0.001f, 80}, {0.03f, 20}}),
       {true, 0, false},
       {true, 0.5f}},
      // The learned level only rises.
      {"level never falls",
       {true, 0.5f},
       frames({{0.001f, 75}, {0.1f, 50}}),
       {true, 1000, true},
       {true, 0.5f}},
  };
  // Worked numbers: 50 loud frames of 20 ms give 1000 ms. A soft 0.03 against a learned 0.1 is a
  // ratio of 0.3, above 0.178, so its 20 frames give 400 ms. Against 0.5 the ratio is 0.06, so
  // nothing counts.
  for (const auto& c : cases) {
    SpeechReference ref = c.before;
    const auto got = recent_speech(ref, c.window);
    EXPECT_EQ(got.valid, c.expected.valid) << c.name;
    EXPECT_EQ(got.speech_ms, c.expected.speech_ms) << c.name;
    EXPECT_EQ(got.spoke, c.expected.spoke) << c.name;
    EXPECT_EQ(ref.confirmed, c.after.confirmed) << c.name;
    // The reference is checked after the call because recent_speech updates it through its
    // reference argument.
    EXPECT_FLOAT_EQ(ref.level, c.after.level) << c.name;
  }
}

TEST(RecentSpeech, FrameLevelsOfFloatSamples) {
  std::vector<float> samples(320 * 3 + 100, 0.5f);
  // Frame 1 alternates ±0.25, so its RMS is 0.25; frames 0 and 2 are a constant 0.5.
  for (std::size_t i = 320; i < 640; ++i) samples[i] = (i % 2) ? 0.25f : -0.25f;
  const auto rms = frame_rms_f32(samples);
  ASSERT_EQ(rms.size(), 3u);  // the partial frame is left out
  EXPECT_FLOAT_EQ(rms[0], 0.5f);
  EXPECT_FLOAT_EQ(rms[1], 0.25f);
}
