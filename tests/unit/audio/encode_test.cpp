/*
 * Checks the WAV and FLAC encoders in two ways: by reading their bytes directly, and by saving the
 * files and querying them with the sox, flac, metaflac and md5sum command-line tools. A seeded
 * generator builds repeatable 16-bit material, the encoders turn it into byte vectors, save writes
 * those into a temporary directory, and run_command returns the tools' output, trimmed of line
 * endings before comparison. Lengths include zero and one sample and straddle 4096, the FLAC block
 * size. A zero sample rate exercises each encoder's error path.
 */
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "audio/encode.h"
#include "support/command.h"
#include "support/test_support.h"

using namespace sorv_lib::encode;
using sorv_test::run_command;
using sorv_test::shell_quote;

namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  // Copies in host byte order, so the values match the little-endian WAV fields only on a
  // little-endian machine.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

void save(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  sorv_test::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// Command output ends with a newline, perhaps with a carriage return, which would break exact
// comparison with the expected values.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Speech-like test material: tones, noise and the extremes of the 16-bit range.
std::vector<std::int16_t> material(std::size_t n) {
  // The fixed seed keeps the noise, and so every encoded file, the same on each run.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-3000, 3000);
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The tone peaks at 12000 and the noise adds at most 3000, so the clamp only guards the range;
    // both 16-bit extremes are planted below.
    const double tone = 12000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 16000);
    out[i] = static_cast<std::int16_t>(std::clamp(tone + noise(rng), -32768.0, 32767.0));
  }
  // Skipped for short inputs, so a length of 0 or 1 never writes past the end.
  if (n > 10) {
    out[3] = -32768;
    out[4] = 32767;
  }
  return out;
}

}  // namespace

TEST(EncodeWav, HeaderFieldsAndLength) {
  const auto empty = encode_wav({}, 16000);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 44u);
  EXPECT_EQ(std::string(empty->begin(), empty->begin() + 4), "RIFF");
  // The RIFF size counts everything after its own 8 bytes: 44 - 8 = 36 for an empty take.
  EXPECT_EQ(u32_at(*empty, 4), 36u);
  EXPECT_EQ(std::string(empty->begin() + 8, empty->begin() + 16), "WAVEfmt ");
  EXPECT_EQ(std::string(empty->begin() + 36, empty->begin() + 40), "data");
  EXPECT_EQ(u32_at(*empty, 40), 0u);

  const auto second = material(16000);
  const auto wav = encode_wav(second, 16000);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 32044u);
  EXPECT_EQ(u32_at(*wav, 4), 32036u);
  EXPECT_EQ(u32_at(*wav, 16), 16u);
  EXPECT_EQ(u32_at(*wav, 24), 16000u);
  // Byte rate is the rate times 2 bytes per mono sample: 16000 * 2 = 32000.
  EXPECT_EQ(u32_at(*wav, 28), 32000u);
  EXPECT_EQ(u32_at(*wav, 40), 32000u);
  EXPECT_EQ(std::memcmp(wav->data() + 44, second.data(), 32000), 0);

  const auto zero_rate = encode_wav(second, 0);
  ASSERT_FALSE(zero_rate);
  // rfind from position 0 is a starts-with test on the formatted error.
  EXPECT_EQ(sorv_lib::fmt_app_error(zero_rate.error()).rfind("audio: wav writer: ", 0), 0u);
}

TEST(EncodeWav, SoxReadsRateAndLength) {
  sorv_test::TempDir dir;
  for (std::size_t n : {0u, 1u, 16000u, 40001u}) {
    const auto path = dir / ("take" + std::to_string(n) + ".wav");
    save(path, *encode_wav(material(n), 16000));
    EXPECT_EQ(trimmed(run_command("sox --i -r " + shell_quote(path)).output), "16000") << n;
    EXPECT_EQ(trimmed(run_command("sox --i -s " + shell_quote(path)).output), std::to_string(n));
    EXPECT_EQ(trimmed(run_command("sox --i -c " + shell_quote(path)).output), "1");
    EXPECT_EQ(trimmed(run_command("sox --i -b " + shell_quote(path)).output), "16");
  }
}

// Every stream passes `flac -t`, decodes to exactly the input, and its header carries the
// sample count, the fixed block size and the samples' MD5.
TEST(EncodeFlac, DecodesToTheExactSamples) {
  sorv_test::TempDir dir;
  for (std::size_t n : {0u, 1u, 4095u, 4096u, 4097u, 16000u * 3 + 17}) {
    const auto samples = material(n);
    const auto flac = encode_flac(samples, 16000);
    ASSERT_TRUE(flac) << sorv_lib::fmt_app_error(flac.error());
    // 42 bytes is the 4-byte marker, a 4-byte metadata block header and the 34-byte STREAMINFO
    // body.
    ASSERT_GE(flac->size(), 42u);
    EXPECT_EQ(std::string(flac->begin(), flac->begin() + 4), "fLaC");

    const auto path = dir / ("take" + std::to_string(n) + ".flac");
    save(path, *flac);
    const auto test = run_command("flac -t -s " + shell_quote(path) + " 2>&1");
    EXPECT_EQ(test.exit_code, 0) << n << ": " << test.output;

    const auto raw = dir / ("take" + std::to_string(n) + ".raw");
    ASSERT_EQ(run_command("flac -d -s -f --force-raw-format --endian=little --sign=signed -o " +
                          shell_quote(raw) + " " + shell_quote(path) + " 2>&1")
                  .exit_code,
              0);
    EXPECT_EQ(sorv_test::read_s16(raw), samples) << n;

    const auto info = run_command(
        "metaflac --show-total-samples --show-min-blocksize --show-max-blocksize "
        "--show-sample-rate --show-channels --show-bps --show-md5sum " +
        shell_quote(path));
    // The header MD5 covers the samples as raw little-endian bytes, so it must equal the digest of
    // the decoded raw file.
    const auto md5 = trimmed(run_command("md5sum " + shell_quote(raw) + " | cut -d' ' -f1").output);
    EXPECT_EQ(info.output, std::to_string(n) + "\n4096\n4096\n16000\n1\n16\n" + md5 + "\n") << n;
  }
}

TEST(EncodeFlac, FramesHoldFixedBlocksAndTheRemainder) {
  sorv_test::TempDir dir;
  const auto path = dir / "take.flac";
  save(path, *encode_flac(material(4097), 16000));
  // flac -a writes take.ana into the working directory, hence the cd first.
  ASSERT_EQ(
      run_command("cd " + shell_quote(dir.path()) + " && flac -a -s take.flac 2>&1").exit_code, 0);
  const std::string analysis = sorv_test::read_file(dir / "take.ana");
  std::vector<std::string> sizes;
  const std::regex frame(R"(^frame=\d+\s.*blocksize=(\d+))");
  std::istringstream lines(analysis);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, frame)) sizes.push_back(m[1]);
  }
  // 4097 samples make one full 4096-sample block plus a 1-sample remainder frame.
  EXPECT_EQ(sizes, (std::vector<std::string>{"4096", "1"})) << analysis.substr(0, 400);
}

TEST(EncodeFlac, EncoderRefusalIsAnAudioError) {
  const auto bad = encode_flac(material(100), 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), sorv_lib::AppError::Kind::Audio);
  EXPECT_EQ(sorv_lib::fmt_app_error(bad.error()).rfind("audio: flac encode: ", 0), 0u)
      << sorv_lib::fmt_app_error(bad.error());
}
