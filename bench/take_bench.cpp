// The take's own cost from the key's release to the relay request, beside libFLAC.
//
// BM_StopPath runs what the take runs there, through its own functions: finish_take_audio (the
// capture ended, the recording measured and normalised, judged, cut to its speech and encoded
// once as FLAC) and build_relay_form (the upload's form, which refers to those bytes). The
// take's judge (the microphone verdict: a few comparisons of levels) is a judge that lets every
// take through here. The kept copy is written beside the upload, off this path: BM_KeptCopy
// times that write on its own. BM_LibFlac is the floor, measured in the same run: libFLAC
// encoding the same whole take (normalised, not cut) with the settings the take's FLAC uses:
// linear prediction up to order 10 with 15-bit coefficients, a Tukey(0.4) window, blocks of 4096.
//
// After the runs, the medians are set side by side: stop path / libFLAC for a 10 s and a 60 s
// take (target: at most 1.3), and the FLAC's size against libFLAC's on the same samples, with
// those settings and at its default (5) and best (8) levels.
//
//   build/release/bench/take_bench --benchmark_enable_random_interleaving=true
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>

#include "audio/audio.h"
#include "dictation/relay_form.h"
#include "dictation/take_audio.h"
#include "dictation/take_spool.h"
#include "platform/file_system.h"
#include "take_audio.h"

using namespace sorv_lib;
using sorv_bench::take_samples;

namespace {

// The normalised 16-bit samples of a take of `seconds`, as the stop path has them.
std::vector<std::int16_t> normalised_take(int seconds) {
  const auto samples = take_samples(16000 * std::size_t(seconds));
  return audio::normalize_samples(samples).samples;
}

struct FlacSettings {
  const char* name;
  int level;  // -1: the take's own settings
};

// libFLAC on its own: the samples widened and encoded into memory.
std::size_t libflac_encode(std::span<const std::int16_t> samples, int level) {
  struct Sink {
    std::vector<std::uint8_t> bytes;
    static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte* data,
                                                size_t n, uint32_t, uint32_t, void* self) {
      auto& out = static_cast<Sink*>(self)->bytes;
      out.insert(out.end(), data, data + n);
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
  } sink;
  sink.bytes.reserve(samples.size() * 2);
  FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(e, 1);
  FLAC__stream_encoder_set_bits_per_sample(e, 16);
  FLAC__stream_encoder_set_sample_rate(e, 16000);
  if (level >= 0) {
    FLAC__stream_encoder_set_compression_level(e, static_cast<unsigned>(level));
  } else {
    FLAC__stream_encoder_set_blocksize(e, 4096);
    FLAC__stream_encoder_set_max_lpc_order(e, 10);
    FLAC__stream_encoder_set_qlp_coeff_precision(e, 15);
    FLAC__stream_encoder_set_apodization(e, "tukey(0.4)");
  }
  FLAC__stream_encoder_init_stream(e, &Sink::write, nullptr, nullptr, nullptr, &sink);
  std::vector<FLAC__int32> wide(samples.begin(), samples.end());
  FLAC__stream_encoder_process_interleaved(e, wide.data(), static_cast<unsigned>(wide.size()));
  FLAC__stream_encoder_finish(e);
  FLAC__stream_encoder_delete(e);
  return sink.bytes.size();
}

// Every take passes (the real judge is a few comparisons of levels).
bool let_through(audio::RecordedAudio&) {
  return true;
}

void BM_StopPath(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const auto samples = take_samples(16000 * std::size_t(seconds));
  RelayFormOptions options = relay_form_options(default_settings());
  options.client_timing = "prt=812;pcn=120;pretry=0;mic=35;ctx=4;warm=1";
  std::size_t flac_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto recorder = sorv_bench::recorder_holding(samples);
    state.ResumeTiming();
    auto audio = finish_take_audio(recorder, TakeMode::Relay, let_through);
    const RelayUpload upload = build_relay_form((*audio)->upload, "18a3f0c2d4e5f607-2a", options);
    benchmark::DoNotOptimize(upload.body.data());
    flac_bytes = (*audio)->upload.bytes->size();
  }
  state.counters["flac_kB"] = double(flac_bytes) / 1000;
}
BENCHMARK(BM_StopPath)
    ->Arg(10)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_LibFlac(benchmark::State& state) {
  const auto samples = normalised_take(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) bytes = libflac_encode(samples, -1);
  state.counters["flac_kB"] = double(bytes) / 1000;
}
BENCHMARK(BM_LibFlac)
    ->Arg(10)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

// The kept copy's durable write (record, FLAC, the raw samples removed), beside the upload.
void BM_KeptCopy(benchmark::State& state) {
  const auto samples = normalised_take(static_cast<int>(state.range(0)));
  const EncodedAudio flac = *encode_take(samples, TakeMode::Relay);
  char dir_template[] = "/tmp/sorv-take-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(dir_template);
  TakeSpool spool(platform::make_local_file_system(), dir);
  for (auto _ : state) {
    KeptTake take;
    take.id = new_take_id();
    take.started_at_ms = 1'700'000'000'000;
    benchmark::DoNotOptimize(spool.finish(take, flac));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_KeptCopy)
    ->Arg(10)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Prints the runs as usual, then the medians side by side.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      medians_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nstop path / libFLAC's whole-take encode (medians, target <= 1.3):\n");
    for (const char* take : {"10", "60"}) {
      const double ours = medians_[std::string("BM_StopPath/") + take];
      const double floor = medians_[std::string("BM_LibFlac/") + take];
      if (ours > 0 && floor > 0) {
        std::printf("  %s s take: %.2f ms / %.2f ms = %.2fx\n", take, ours, floor, ours / floor);
      }
    }
    std::printf("\nFLAC bytes on the same spoken part (60 s take):\n");
    auto recorder = sorv_bench::recorder_holding(take_samples(16000 * 60));
    auto audio = finish_take_audio(recorder, TakeMode::Relay, let_through);
    const std::size_t ours = (*audio)->upload.bytes->size();
    std::printf("  ours: %zu\n", ours);
    for (const FlacSettings& s :
         {FlacSettings{"libFLAC, order 10, 15-bit, tukey(0.4)", -1},
          FlacSettings{"libFLAC level 5 (default)", 5}, FlacSettings{"libFLAC level 8", 8}}) {
      const std::size_t theirs = libflac_encode((*audio)->spoken(), s.level);
      std::printf("  %s: %zu (ours %.3fx)\n", s.name, theirs, double(ours) / double(theirs));
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
