// One meeting segment: a minute of 16 kHz speech-like audio taken out of its capture buffer,
// normalised and FLAC-encoded, beside the `flac` tool encoding the same minute from a raw file
// (the time includes starting the tool). And the export of a 3-hour meeting (about 27 000
// spoken words in 1 350 speaker lines): the PDF with its own layout and the DOCX package,
// beside the `zip` tool packing the same three parts at the same level.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "audio/audio.h"
#include "audio/encode.h"
#include "meeting/docx.h"
#include "meeting/pdf.h"
#include "platform/memory/fake_clock.h"
#include "take_audio.h"

using namespace sorv_lib;
using namespace sorv_lib::meeting;

namespace {

void BM_SegmentNormalizeEncode1min(benchmark::State& state) {
  const auto minute = sorv_bench::take_samples(16000 * 60);
  dsp::SampleBuffer buffer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    buffer.samples = minute;
    state.ResumeTiming();
    auto segment = audio::normalize_segment(buffer);
    auto flac = encode::encode_flac(segment.samples, 16000);
    bytes = flac ? flac->size() : 0;
  }
  state.counters["flac_kB"] = double(bytes) / 1000;
}
BENCHMARK(BM_SegmentNormalizeEncode1min)->Unit(benchmark::kMillisecond);

// The peer: the flac tool on the same minute, normalised once beforehand.
void BM_FlacToolSameMinute(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "sorv-segment-bench";
  std::filesystem::create_directories(dir);
  dsp::SampleBuffer buffer;
  buffer.samples = sorv_bench::take_samples(16000 * 60);
  const auto segment = audio::normalize_segment(buffer);
  std::ofstream(dir / "minute.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(segment.samples.data()),
             std::streamsize(segment.samples.size() * 2));
  const std::string command = fmt::format(
      "flac -s -f -5 --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 "
      "--sample-rate=16000 -o '{0}/minute.flac' '{0}/minute.raw'",
      dir.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("flac failed");
  }
  state.counters["flac_kB"] = double(std::filesystem::file_size(dir / "minute.flac")) / 1000;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FlacToolSameMinute)->Unit(benchmark::kMillisecond);

Meeting three_hour_meeting() {
  static const char* kWords[] = {"the",    "launch", "plan",   "needs", "a",     "review",
                                 "before", "we",     "ship",   "beta",  "déjà",  "vu",
                                 "docs",   "budget", "August", "team",  "notes", "€5"};
  std::mt19937 rng(3);
  Meeting m;
  m.id = 7;
  m.title = "Quarterly planning — three hours";
  m.kind = "video_call";
  m.started_at = 1751637909;
  m.duration_ms = 3 * 3600 * 1000;
  m.sections = MeetingNotes{"We planned the quarter.",
                            {{"Ship the beta", 12}, {"Hire two people", 4}},
                            {"Launch in August"},
                            {"Send the notes", "Book the room"}};
  for (int line = 0; line < 1350; ++line) {
    m.transcript += line % 2 ? "Them: " : "Me: ";
    for (int w = 0; w < 20; ++w) {
      m.transcript += kWords[rng() % std::size(kWords)];
      m.transcript += w == 19 ? ".\n" : " ";
    }
  }
  return m;
}

void BM_ExportPdf3h(benchmark::State& state) {
  const Meeting m = three_hour_meeting();
  const platform::FakeClock clock;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto pdf = export_pdf(m, export_texts_for("en"), clock);
    bytes = pdf ? pdf->size() : 0;
  }
  state.counters["kB"] = double(bytes) / 1000;
  state.counters["pages"] = double(layout_pdf(m, export_texts_for("en"), clock).size());
}
BENCHMARK(BM_ExportPdf3h)->Unit(benchmark::kMillisecond);

void BM_ExportDocx3h(benchmark::State& state) {
  const Meeting m = three_hour_meeting();
  const platform::FakeClock clock;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto docx = export_docx(m, export_texts_for("en"), clock);
    bytes = docx ? docx->size() : 0;
  }
  state.counters["kB"] = double(bytes) / 1000;
}
BENCHMARK(BM_ExportDocx3h)->Unit(benchmark::kMillisecond);

// The peer: the same three parts written out once, then zipped by the `zip` tool at level 6.
void BM_ZipToolSameParts3h(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "sorv-meeting-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "_rels");
  std::filesystem::create_directories(dir / "word");
  const Meeting m = three_hour_meeting();
  const platform::FakeClock clock;
  auto docx = export_docx(m, export_texts_for("en"), clock);
  const std::string xml = docx_document_xml(m, export_texts_for("en"), clock);
  std::ofstream(dir / "word/document.xml") << xml;
  std::ofstream(dir / "[Content_Types].xml") << "<Types/>";
  std::ofstream(dir / "_rels/.rels") << "<Relationships/>";
  const std::string command = fmt::format(
      "cd '{}' && rm -f out.zip && zip -q -6 -X out.zip '[Content_Types].xml' _rels/.rels "
      "word/document.xml",
      dir.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("zip failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZipToolSameParts3h)->Unit(benchmark::kMillisecond);

}  // namespace
