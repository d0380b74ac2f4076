// The local cost of a take, without the network and the paste waits (target: under 30 ms p50
// for a 60 s take). Two halves, as the take runs them: from the stop to the relay request
// (stop and measure the recording, trim, encode FLAC, build the form) and from the transcript
// to the history (dictionary and snippets from a real SQLite file, the hand-off to delivery,
// the history row). Each is reported for a 10 s and a 60 s take, with the median of the runs.
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "audio/audio.h"
#include "audio/encode.h"
#include "audio/vad.h"
#include "desktop/delivery.h"
#include "dictation/relay_form.h"
#include "dictation/vocabulary.h"
#include "platform/memory/fake_clock.h"
#include "store/history_store.h"
#include "store/queries.h"
#include "take_audio.h"

using namespace sorv_lib;
using sorv_bench::take_samples;

namespace {

// About 150 words a minute of dictation.
std::string transcript(int seconds) {
  static const char* words[] = {"please", "send",   "the",     "quarterly", "report", "to",
                                "the",    "team",   "before",  "friday",    "and",    "mention",
                                "the",    "budget", "numbers", "we",        "agreed", "on"};
  std::string out;
  for (int i = 0; i < seconds * 5 / 2; ++i) {
    if (!out.empty()) out += ' ';
    out += words[i % std::size(words)];
  }
  return out;
}

// Delivery's hand-off as the take makes it; the paste itself (its waits) is left out.
class NoWaitInjector final : public desktop::Injector {
 public:
  Result<void> inject_text(std::string_view text, bool, bool) override {
    bytes += text.size();
    return {};
  }
  desktop::AppContext capture_app_context() override { return {}; }
  std::size_t bytes = 0;
};

void BM_TakeStopToRequest(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const auto samples = take_samples(16000 * std::size_t(seconds));
  RelayFormOptions options = relay_form_options(default_settings());
  options.client_timing = "prt=812;pcn=120;pretry=0;mic=35;ctx=4;warm=1";
  std::size_t body = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto recorder = sorv_bench::recorder_holding(samples);
    state.ResumeTiming();

    auto flac = sorv_bench::stop_to_flac(recorder);
    RelayAudio audio{std::move(*flac), "audio.flac", "audio/flac"};
    const RelayUpload upload = build_relay_form(audio, "18a3f0c2d4e5f607-2a", options);
    body = upload.body.size();
  }
  state.counters["body_kB"] = double(body) / 1000;
}
BENCHMARK(BM_TakeStopToRequest)
    ->Arg(10)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_TakeTranscriptToHistory(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  char dir_template[] = "/tmp/sorv-take-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(dir_template);
  auto clock = std::make_shared<platform::FakeClock>();
  auto store = *open_history_store(dir, clock);
  store->set_user_key("bench@example.com");
  // A full dictionary and snippet list of an active user.
  for (int i = 0; i < 100; ++i) {
    (void)insert_dictionary_row(*store, "term" + std::to_string(i), "Term" + std::to_string(i));
  }
  (void)insert_dictionary_row(*store, "quarterly", "Quarterly");
  for (int i = 0; i < 30; ++i) {
    (void)insert_snippet_row(*store, "snip" + std::to_string(i),
                             "expanded text " + std::to_string(i));
  }
  const std::string raw = transcript(seconds);
  NoWaitInjector injector;
  for (auto _ : state) {
    std::string text = apply_vocabulary(*store, raw);
    benchmark::DoNotOptimize(injector.inject_text(text, false, false));
    NewHistoryRow row;
    row.timestamp = store->now_unix_seconds();
    row.raw_text = raw;
    row.polished_text = text;
    row.language = "en";
    row.app_context = "notes.txt - Text Editor";
    row.duration_ms = seconds * 1000;
    row.speech_ms = seconds * 700;
    row.word_count = static_cast<std::int64_t>(std::count(text.begin(), text.end(), ' ') + 1);
    benchmark::DoNotOptimize(insert_history_row(*store, row));
  }
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TakeTranscriptToHistory)
    ->Arg(10)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
