// Building the relay upload of a 60 s take: FLAC encoding, then the multipart form around it
// (target: the form well under a millisecond beyond the encode, with the audio copied once).
// The `flac` command-line encoder runs on the same take side by side as the peer.
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <numbers>
#include <random>

#include <benchmark/benchmark.h>

#include "audio/encode.h"
#include "dictation/relay_form.h"

using namespace sorv_lib;

// The replaced operators below pair malloc with free; g++ cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Bytes allocated on this thread's behalf while `counting` is on (the form's own copies).
static std::atomic<bool> counting{false};
static std::atomic<std::size_t> allocated{0};

void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocated += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// Speech-like material at 16 kHz: voiced bursts over low noise, with pauses.
std::vector<std::int16_t> take_samples(std::size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 60);
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000;
    double v = noise(rng);
    if (std::fmod(t, 1.5) < 1.0) {
      for (int h = 1; h <= 6; ++h) v += 1600.0 / h * std::sin(2 * std::numbers::pi * 140 * h * t);
    }
    out[i] = static_cast<std::int16_t>(v);
  }
  return out;
}

const std::vector<std::int16_t>& take_60s() {
  static const auto samples = take_samples(16000 * 60);
  return samples;
}

RelayFormOptions options() {
  RelayFormOptions o = relay_form_options(default_settings());
  o.client_timing = "prt=812;pcn=120;pretry=0;mic=35;ctx=4;warm=1";
  o.app_cat = "docs";
  o.caret = CaretContext{"a", false};
  return o;
}

void BM_FlacEncode60s(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto flac = encode::encode_flac(take_60s(), 16000);
    bytes = flac ? flac->size() : 0;
    benchmark::DoNotOptimize(flac);
  }
  state.counters["flac_kB"] = double(bytes) / 1000;
}
BENCHMARK(BM_FlacEncode60s)->Unit(benchmark::kMillisecond);

// The form alone, around FLAC bytes already encoded: what the request adds to the encode.
void BM_RelayForm60s(benchmark::State& state) {
  const EncodedAudio audio = flac_audio(std::move(*encode::encode_flac(take_60s(), 16000)));
  const auto o = options();
  std::size_t body = 0;
  std::size_t copied = 0;
  for (auto _ : state) {
    allocated = 0;
    counting = true;
    RelayUpload upload = build_relay_form(audio, "18a3f0c2d4e5f607-2a", o);
    counting = false;
    copied = allocated;
    body = upload.size();
    benchmark::DoNotOptimize(upload);
  }
  state.counters["body_kB"] = double(body) / 1000;
  // Bytes allocated while building, per byte of audio: 1.0x means the audio is copied once.
  state.counters["alloc_per_audio_byte"] = double(copied) / double(audio.bytes->size());
}
BENCHMARK(BM_RelayForm60s)->Unit(benchmark::kMicrosecond);

// The whole request as the exchange builds it: encode, then form.
void BM_RelayRequest60s(benchmark::State& state) {
  const auto o = options();
  for (auto _ : state) {
    const EncodedAudio audio = flac_audio(std::move(*encode::encode_flac(take_60s(), 16000)));
    RelayUpload upload = build_relay_form(audio, "18a3f0c2d4e5f607-2a", o);
    benchmark::DoNotOptimize(upload);
  }
}
BENCHMARK(BM_RelayRequest60s)->Unit(benchmark::kMillisecond);

// The peer: the reference `flac` encoder on the same samples (raw file in, FLAC file out),
// including its process start; wall-clock time, since the work happens in the child.
void BM_FlacCommandLine60s(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto tag = std::to_string(::getpid());
  const auto raw = dir / ("sorv-relay-bench-" + tag + ".raw");
  const auto out = dir / ("sorv-relay-bench-" + tag + ".flac");
  {
    std::ofstream file(raw, std::ios::binary);
    file.write(reinterpret_cast<const char*>(take_60s().data()),
               static_cast<std::streamsize>(take_60s().size() * 2));
  }
  const std::string command =
      "flac --silent --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 "
      "--sample-rate=16000 -5 -f -o '" +
      out.string() + "' '" + raw.string() + "' 2>/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("the flac command failed (is it installed?)");
      break;
    }
  }
  std::error_code ignored;
  state.counters["flac_kB"] = double(std::filesystem::file_size(out, ignored)) / 1000;
  std::filesystem::remove(raw, ignored);
  std::filesystem::remove(out, ignored);
}
BENCHMARK(BM_FlacCommandLine60s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
