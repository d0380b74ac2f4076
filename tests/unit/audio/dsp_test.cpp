#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "audio/dsp.h"
#include "platform/memory/recording_app_handle.h"

using namespace sorv_lib::dsp;
using sorv_lib::platform::RecordingAppHandle;

namespace {

constexpr double kPi = std::numbers::pi;

std::vector<float> tone(double freq, double rate, std::size_t n, double amplitude,
                        std::uint16_t channels = 1) {
  std::vector<float> out(n * channels);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2 * kPi * freq * i / rate));
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

double rms(const std::vector<float>& x, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(x.size() - from));
}

// A recording's chain without a stream: the pieces the capture thread builds.
struct Chain {
  explicit Chain(std::uint32_t rate, MonoTime start = MonoTime{}) : meter(start), resampler(rate) {}
  RecordingAppHandle app;
  LevelMeter meter;
  Resampler resampler;
  SampleBuffer buffer;

  std::size_t feed(const std::vector<float>& mono, bool level = false, MonoTime now = {}) {
    const std::size_t before = buffer.samples.size();
    process_block(mono, &app, meter, resampler, buffer, level, now);
    return buffer.samples.size() - before;
  }
  // Feeds `mono` in blocks of the given sizes, cycling through them.
  void feed_in_blocks(const std::vector<float>& mono, const std::vector<std::size_t>& sizes) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < mono.size(); ++i) {
      const std::size_t n = std::min(sizes[i % sizes.size()], mono.size() - at);
      feed(std::vector<float>(mono.begin() + long(at), mono.begin() + long(at + n)));
      at += n;
    }
  }
};

// Magnitude of the high-pass at `freq`, straight from its difference equation's coefficients.
double high_pass_gain(double freq) {
  const double b0 = 0.9780305, b1 = -1.9560610, b2 = 0.9780305, a1 = -1.9555783, a2 = 0.9565437;
  const std::complex<double> z1 = std::polar(1.0, -2 * kPi * freq / 16000.0);
  const auto z2 = z1 * z1;
  return std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
}

}  // namespace

TEST(Resampler, KernelLengthFollowsTheDeviceRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t taps;
    bool pass_through;
  };
  for (auto c : {Case{48000, 139, false}, Case{44100, 127, false}, Case{32000, 93, false},
                 Case{24000, 69, false}, Case{22050, 63, false}, Case{8000, 63, false},
                 Case{16000, 63, true}, Case{96000, 255, false}, Case{192000, 255, false}}) {
    Resampler r(c.rate);
    EXPECT_EQ(r.taps().size(), c.taps) << c.rate;
    EXPECT_EQ(r.half_length(), (c.taps - 1) / 2) << c.rate;
    EXPECT_EQ(r.carried(), c.taps - 1) << c.rate;
    EXPECT_EQ(r.pass_through(), c.pass_through) << c.rate;
    float sum = 0;
    for (float t : r.taps()) sum += t;
    EXPECT_NEAR(sum, 1.0f, 1e-5f) << "unity gain at 0 Hz for " << c.rate;
  }
}

TEST(Resampler, SineAt48kStereoComesOutAt16kMonoWithItsAmplitudeAndFrequency) {
  const std::size_t frames = 48000 * 2;
  const auto stereo = tone(1000, 48000, frames, 0.5, 2);
  Chain chain(48000);
  chain.feed_in_blocks(downmix(stereo, 2), {480});

  const auto& out = chain.buffer.samples;
  ASSERT_EQ(out.size(), (frames - 1 + 2) / 3);  // ceil((M - 1) / 3)
  const std::size_t settle = 1600;              // 100 ms
  EXPECT_NEAR(rms(out, settle) * std::sqrt(2.0), 0.5, 0.005);

  // Rising zero crossings over the settled part: one per period of 1 kHz.
  int crossings = 0;
  for (std::size_t i = settle + 1; i < out.size(); ++i) {
    if (out[i - 1] < 0 && out[i] >= 0) ++crossings;
  }
  const double seconds = double(out.size() - settle) / 16000.0;
  EXPECT_NEAR(crossings / seconds, 1000.0, 2.0);

  // Aligned with the input: output k lies on input sample 3k - 69 (the carried zeros put the
  // first 23 outputs before the first real sample), apart from the high-pass's small lead.
  double dot = 0, norm = 0;
  for (std::size_t i = settle; i < out.size(); ++i) {
    const double ref = 0.5 * std::sin(2 * kPi * 1000 * (3.0 * double(i) - 69) / 48000);
    dot += ref * out[i];
    norm += ref * ref;
  }
  EXPECT_GT(dot / norm, 0.99);
}

TEST(Resampler, FortyHertzIsAttenuatedAsTheHighPassResponseSays) {
  for (std::uint32_t rate : {16000u, 48000u}) {
    Chain chain(rate);
    const auto in = tone(40, rate, rate * 3, 0.5);
    chain.feed_in_blocks(in, {rate / 100});
    const double measured = rms(chain.buffer.samples, 16000) * std::sqrt(2.0) / 0.5;
    const double expected = high_pass_gain(40);
    EXPECT_NEAR(expected, 0.2425, 0.001);  // -12.3 dB: second-order Butterworth one octave down
    EXPECT_NEAR(20 * std::log10(measured), 20 * std::log10(expected), 0.1) << rate;
  }
  // 1 kHz passes untouched.
  EXPECT_NEAR(high_pass_gain(1000), 1.0, 0.001);
}

TEST(Resampler, OutputCountsHoldForAnyBlockSizes) {
  struct Case {
    std::uint32_t rate;
    std::vector<std::size_t> blocks;
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> input(48000 + 17);
  for (float& x : input) x = noise(rng);

  for (const auto& c : {Case{48000, {1, 7, 333, 4801, 3, 999}}, Case{44100, {441, 1, 13, 2047}},
                        Case{16000, {5, 319, 1}}, Case{96000, {11, 4097}}}) {
    Chain whole(c.rate);
    whole.feed(input);
    Chain pieces(c.rate);
    pieces.feed_in_blocks(input, c.blocks);

    ASSERT_EQ(pieces.buffer.samples.size(), whole.buffer.samples.size()) << c.rate;
    for (std::size_t i = 0; i < whole.buffer.samples.size(); ++i) {
      ASSERT_NEAR(pieces.buffer.samples[i], whole.buffer.samples[i], 1e-5f) << c.rate << " @" << i;
    }
    // Every output lies at the read position, H input samples after the carried zeros:
    // for n input samples, ceil((n - 1) / step) outputs (n at 16 kHz).
    const double step = c.rate / 16000.0;
    const auto expected = c.rate == 16000
                              ? input.size()
                              : static_cast<std::size_t>(std::ceil((input.size() - 1) / step));
    EXPECT_EQ(whole.buffer.samples.size(), expected) << c.rate;
    EXPECT_GE(pieces.resampler.read_position(), double(pieces.resampler.half_length()));
    EXPECT_LT(pieces.resampler.read_position(), double(pieces.resampler.half_length() + 1));
  }
}

TEST(Resampler, BlocksOf4800At48kGive1600OutputsEachFirstIncluded) {
  Chain chain(48000);
  const auto in = tone(300, 48000, 4800 * 4, 0.3);
  for (int b = 0; b < 4; ++b) {
    std::vector<float> block(in.begin() + b * 4800, in.begin() + (b + 1) * 4800);
    EXPECT_EQ(chain.feed(block), 1600u) << "block " << b;
  }
  // The first 23 outputs come from the carried zeros before the first real sample.
  Chain impulse(48000);
  std::vector<float> first(4800, 0.0f);
  first[0] = 1.0f;
  impulse.feed(first);
  const auto& out = impulse.buffer.samples;
  // Output k is centred on input 3k - 69: k = 23 is the first at or after the impulse.
  std::size_t loudest = 0;
  for (std::size_t i = 1; i < 60; ++i) {
    if (std::fabs(out[i]) > std::fabs(out[loudest])) loudest = i;
  }
  EXPECT_EQ(loudest, 23u);
}

TEST(Resampler, ConstantInputDecaysToZeroThroughTheHighPass) {
  for (std::uint32_t rate : {16000u, 48000u}) {
    Chain chain(rate);
    chain.feed_in_blocks(std::vector<float>(rate * 2, 0.5f), {1000});
    const auto& out = chain.buffer.samples;
    if (rate == 16000) {
      EXPECT_EQ(out.size(), 32000u);
      EXPECT_FLOAT_EQ(out[0], 0.9780305f * 0.5f);
    }
    EXPECT_LT(std::fabs(out.back()), 1e-4f) << rate;
  }
}

TEST(Downmix, AveragesWholeFramesAndDropsTheRest) {
  EXPECT_EQ(downmix(std::vector<float>{0.2f, 0.4f, 1.0f}, 1),
            (std::vector<float>{0.2f, 0.4f, 1.0f}));
  EXPECT_EQ(downmix(std::vector<float>{0.5f, -0.5f, 1.0f, 0.0f, 0.9f}, 2),
            (std::vector<float>{0.0f, 0.5f}));
  const auto six = downmix(std::vector<float>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0.6f}, 6);
  ASSERT_EQ(six.size(), 2u);
  EXPECT_FLOAT_EQ(six[0], 1.0f);
  EXPECT_FLOAT_EQ(six[1], 0.1f);
  EXPECT_TRUE(downmix(std::vector<float>{}, 2).empty());
}

TEST(LevelMeter, LevelsOfKnownSignals) {
  EXPECT_NEAR(level_from_rms(static_cast<float>(1 / std::sqrt(2.0))), 0.95f, 0.001f);
  EXPECT_NEAR(level_from_rms(std::pow(10.0f, -30.0f / 20)), 0.5f, 1e-5f);
  EXPECT_EQ(level_from_rms(0.000001f), 0.0f);
  EXPECT_EQ(level_from_rms(0.0005f), 0.0f);  // below -60 dBFS
  EXPECT_EQ(level_from_rms(1.5f), 1.0f);
}

TEST(LevelMeter, OneEventPer33msWithTheBlockRms) {
  const MonoTime start{};
  Chain chain(48000, start);
  const auto block = tone(1000, 48000, 480, 1.0);  // 10 ms, full scale
  for (int i = 1; i <= 12; ++i) chain.feed(block, true, start + std::chrono::milliseconds(10 * i));
  const auto events = chain.app.events_named("sorv:level");
  // At 40, 80 and 120 ms: the first block at or after 33 ms since the last event.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_TRUE(e.window.empty());
    ASSERT_TRUE(e.payload.is_number());
    EXPECT_NEAR(e.payload.get<double>(), 0.95, 0.002);
  }

  // Silence reads 0; a loopback recording (no level flag) never emits.
  Chain quiet(48000, start);
  quiet.feed(std::vector<float>(4800, 0.0f), true, start + std::chrono::milliseconds(50));
  ASSERT_EQ(quiet.app.events_named("sorv:level").size(), 1u);
  EXPECT_EQ(quiet.app.events_named("sorv:level")[0].payload.get<double>(), 0.0);
  Chain loopback(48000, start);
  for (int i = 1; i <= 10; ++i)
    loopback.feed(block, false, start + std::chrono::milliseconds(50 * i));
  EXPECT_TRUE(loopback.app.events().empty());
  EXPECT_EQ(loopback.buffer.samples.size(), 1600u);
}

TEST(LevelMeter, NoEventWithoutSamplesAndTheCountKeepsAccumulating) {
  const MonoTime start{};
  Chain chain(16000, start);
  chain.feed({}, true, start + std::chrono::milliseconds(100));
  EXPECT_TRUE(chain.app.events().empty());
  // Nothing was reset: the next block after the interval emits at once.
  chain.feed(std::vector<float>(160, 0.5f), true, start + std::chrono::milliseconds(101));
  ASSERT_EQ(chain.app.events().size(), 1u);
  EXPECT_NEAR(chain.app.events()[0].payload.get<double>(), (20 * std::log10(0.5) + 60) / 60, 1e-4);
}
