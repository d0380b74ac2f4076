#include <pthread.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "audio/mic_check.h"
#include "platform/memory/memory_audio_capture.h"
#include "platform/memory/memory_platform.h"
#include "platform/memory/recording_app_handle.h"

using namespace sorv_lib;
using namespace std::chrono_literals;
using audio::CaptureDeps;
using audio::Recorder;
using platform::AudioDirection;
using platform::MemoryAudioCapture;
using platform::MemoryAudioDevice;
using platform::SampleFormat;

namespace {

std::vector<float> sine(double freq, std::uint32_t rate, std::size_t frames, double amplitude,
                        std::uint16_t channels) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

struct TelemetryEvent {
  std::string name;
  nlohmann::ordered_json properties;
};

class RecorderTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryAudioCapture> capture = std::make_shared<MemoryAudioCapture>();
  std::shared_ptr<platform::RecordingAppHandle> app =
      std::make_shared<platform::RecordingAppHandle>();
  std::mutex telemetry_mutex;
  std::vector<TelemetryEvent> telemetry;

  CaptureDeps deps() {
    CaptureDeps d;
    d.app = app;
    d.capture = capture;
    d.telemetry = [this](const std::string& name, nlohmann::ordered_json props) {
      std::lock_guard lock(telemetry_mutex);
      telemetry.push_back({name, std::move(props)});
    };
    return d;
  }
  std::vector<TelemetryEvent> sent() {
    std::lock_guard lock(telemetry_mutex);
    return telemetry;
  }
  std::shared_ptr<MemoryAudioDevice> mic(const std::string& name, std::uint32_t rate = 16000,
                                         std::uint16_t channels = 1,
                                         SampleFormat format = SampleFormat::F32) {
    auto d = MemoryAudioDevice::capture(name, rate, channels, format,
                                        sine(440, rate, rate / 2, 0.25, channels));
    capture->add(d);
    return d;
  }
  // Starts, lets the device play everything, stops.
  audio::RecordedAudio record(Recorder& r) {
    EXPECT_TRUE(capture->wait_until_played());
    return audio::stop_recorder(r);
  }
  std::string start_error(std::optional<std::string> id, bool loopback = false) {
    auto r = audio::start_recorder(deps(), std::move(id), loopback);
    if (r) return "started";
    EXPECT_EQ(r.error().kind(), AppError::Kind::Audio);
    return fmt_app_error(r.error());
  }
  // Every stream built was dropped again: nothing of the capture is left running.
  void expect_nothing_left() {
    EXPECT_TRUE(capture->wait_until_closed());
    EXPECT_EQ(capture->open_streams(), 0);
  }
};

}  // namespace

TEST_F(RecorderTest, A48kStereoMicFillsTheBufferAt16kMono) {
  // A quarter second of silence, then half a second of a 1 kHz tone at -20 dBFS, in real time.
  const std::size_t frames = 36000;
  auto samples = sine(1000, 48000, frames, 0.1, 2);
  std::fill(samples.begin(), samples.begin() + 2 * 12000, 0.0f);
  auto d = MemoryAudioDevice::capture("USB Mic", 48000, 2, SampleFormat::F32, samples);
  d->real_time = true;
  capture->add(d);
  capture->set_default_input(d);

  auto r = audio::start_recorder(deps(), std::nullopt, false);
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(r->sample_rate, 48000u);
  EXPECT_EQ(r->device_name, "USB Mic");
  EXPECT_FALSE(r->missing_mic);
  EXPECT_GE(r->started_at, r->requested_at);
  char thread_name[16] = {};
  pthread_getname_np(r->thread.native_handle(), thread_name, sizeof thread_name);
  EXPECT_STREQ(thread_name, "sorv-audio");

  ASSERT_TRUE(capture->wait_until_played());
  EXPECT_EQ(audio::recorded_duration(*r), (frames - 1 + 2) / 3 * 1000 / 16000);
  const auto rec = audio::stop_recorder(*r);
  EXPECT_EQ(rec.samples.size(), (frames - 1 + 2) / 3);
  EXPECT_GE(rec.duration, 700ms);
  // The noise floor is silence, so the peak term sets the gain: the peak lands at -6 dBFS.
  EXPECT_NEAR(rec.stats.peak_dbfs, -20.0f, 1.0f);
  EXPECT_NEAR(rec.stats.active_dbfs, -23.0f, 0.2f);
  EXPECT_EQ(rec.stats.noise_dbfs, -120.0f);
  EXPECT_NEAR(rec.stats.gain_db, -6.0f - rec.stats.peak_dbfs, 1e-4f);
  const auto levels = app->events_named("sorv:level");
  EXPECT_GE(levels.size(), 10u);
  EXPECT_EQ(levels.front().payload.get<double>(), 0.0);  // the silent start
  EXPECT_NEAR(levels.back().payload.get<double>(), (-23.0 + 60) / 60, 0.02);
  std::int16_t peak = 0;
  for (std::size_t i = 0; i < rec.samples.size(); ++i) {
    peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(rec.samples[i])));
  }
  EXPECT_NEAR(peak, 0.5 * 32767, 0.01 * 32767);
  EXPECT_FALSE(r->thread.joinable());
  EXPECT_EQ(capture->open_streams(), 0);

  // A second stop has nothing left to wait for.
  const auto again = audio::stop_recorder(*r);
  EXPECT_TRUE(again.samples.empty());
  EXPECT_EQ(again.stats.peak_dbfs, -120);
}

TEST_F(RecorderTest, SampleFormatsConvertAlikeAndOthersAreRefused) {
  std::vector<std::vector<std::int16_t>> outputs;
  for (auto format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
    MemoryAudioCapture one;
    auto shared = std::make_shared<MemoryAudioCapture>();
    auto d = MemoryAudioDevice::capture("Mic", 16000, 1, format, sine(440, 16000, 8000, 0.25, 1));
    shared->add(d);
    shared->set_default_input(d);
    auto dep = deps();
    dep.capture = shared;
    auto r = audio::start_recorder(dep, std::nullopt, false);
    ASSERT_TRUE(r) << fmt_app_error(r.error());
    ASSERT_TRUE(shared->wait_until_played());
    outputs.push_back(audio::stop_recorder(*r).samples);
  }
  ASSERT_EQ(outputs[0].size(), 8000u);
  for (std::size_t f = 1; f < outputs.size(); ++f) {
    ASSERT_EQ(outputs[f].size(), outputs[0].size());
    for (std::size_t i = 0; i < outputs[0].size(); ++i) {
      ASSERT_NEAR(outputs[f][i], outputs[0][i], 3) << "format " << f << " @" << i;
    }
  }

  for (auto [format, name] :
       {std::pair{SampleFormat::I32, "I32"}, std::pair{SampleFormat::U8, "U8"},
        std::pair{SampleFormat::F64, "F64"}}) {
    auto shared = std::make_shared<MemoryAudioCapture>();
    auto d = MemoryAudioDevice::capture("Mic", 48000, 2, format);
    shared->add(d);
    shared->set_default_input(d);
    auto dep = deps();
    dep.capture = shared;
    auto r = audio::start_recorder(dep, std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_app_error(r.error()), std::string("audio: unsupported format: ") + name);
    EXPECT_FALSE(audio::classify_mic_error(fmt_app_error(r.error())));
    EXPECT_EQ(shared->open_streams(), 0);
  }
}

TEST_F(RecorderTest, ChosenMicIsMatchedByExactName) {
  auto speakers = MemoryAudioDevice::render("Headset");
  capture->add(speakers);  // a render device of that name is no microphone
  auto builtin = mic("Built-in Audio");
  auto headset = mic("Headset");
  capture->set_default_input(builtin);

  {
    auto r = audio::start_recorder(deps(), "Headset", false);
    ASSERT_TRUE(r) << fmt_app_error(r.error());
    EXPECT_EQ(r->device_name, "Headset");
    EXPECT_FALSE(r->missing_mic);
  }
  {
    auto r = audio::start_recorder(deps(), "Built-in Audio", false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->device_name, "Built-in Audio");
    EXPECT_FALSE(r->missing_mic);
  }
  EXPECT_TRUE(sent().empty());

  // Letter case matters: the default is used and the id is reported missing.
  auto r = audio::start_recorder(deps(), "headset", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device_name, "Built-in Audio");
  EXPECT_EQ(r->missing_mic, std::optional<std::string>("headset"));
  const auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "dictation.mic_missing");
  EXPECT_EQ(events[0].properties.dump(),
            nlohmann::ordered_json({{"chosen_hash", mic_check::device_hash("headset")},
                                    {"chosen_category", "unknown"}})
                .dump());
}

TEST_F(RecorderTest, WithoutDefaultTheFirstUsableInputIsTaken) {
  capture->add(MemoryAudioDevice::render("Speakers"));
  auto silent = MemoryAudioDevice::capture("Broken USB");
  silent->configs.clear();  // no input configuration: not usable
  capture->add(silent);
  mic("Jabra Headset");
  mic("Realtek Microphone");
  auto r = audio::start_recorder(deps(), std::nullopt, false);
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(r->device_name, "Jabra Headset");
  const auto events = sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "heal.mic_no_default");
  EXPECT_EQ(events[0].properties.dump(), R"({"used_category":"usb"})");
}

TEST_F(RecorderTest, StartFailuresAndTheirTexts) {
  // Nothing at all.
  EXPECT_EQ(start_error(std::nullopt), "audio: no default input device");
  EXPECT_EQ(start_error(std::nullopt, true), "audio: no default output device");
  capture->fail_enumeration("server gone");
  EXPECT_EQ(start_error("Some Mic"), "audio: A backend-specific error has occurred: server gone");
  EXPECT_EQ(start_error(std::nullopt), "audio: no default input device");
  capture->fail_enumeration(std::nullopt);

  auto d = mic("Mic");
  capture->set_default_input(d);
  d->config_error = std::string(platform::audio_error::kDeviceGone);
  EXPECT_EQ(start_error(std::nullopt), "audio: " + std::string(platform::audio_error::kDeviceGone));
  d->config_error.reset();
  d->build_error = std::string(platform::audio_error::kConfigNotSupported);
  EXPECT_EQ(start_error(std::nullopt),
            "audio: " + std::string(platform::audio_error::kConfigNotSupported));
  d->build_error.reset();
  d->start_error = "whatever the layer says";
  EXPECT_EQ(start_error(std::nullopt),
            "audio: the device associated with the stream is no longer available");
  d->start_error.reset();

  auto out = MemoryAudioDevice::render("Speakers");
  capture->add(out);
  capture->set_default_output(out);
  out->config_error =
      "The requested device is no longer available. For example, it has been "
      "unplugged.";
  EXPECT_EQ(start_error(std::nullopt, true),
            "audio: loopback config: The requested device is no longer available. For example, "
            "it has been unplugged.");
  expect_nothing_left();
}

TEST_F(RecorderTest, LoopbackRecordsTheDefaultOutputWithoutLevels) {
  auto out = MemoryAudioDevice::render("Speakers", 44100, 2, SampleFormat::F32,
                                       sine(500, 44100, 44100, 0.5, 2));
  capture->add(out);
  capture->add(MemoryAudioDevice::render("HDMI"));
  capture->set_default_output(out);
  auto r = audio::start_recorder(deps(), "No Such Output", true);
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(r->device_name, "Speakers");
  EXPECT_EQ(r->sample_rate, 44100u);
  EXPECT_FALSE(r->missing_mic);
  const auto rec = record(*r);
  EXPECT_NEAR(double(rec.samples.size()), 16000.0, 1.0);
  EXPECT_TRUE(app->events_named("sorv:level").empty());
  EXPECT_TRUE(sent().empty());

  auto hdmi = audio::start_recorder(deps(), "HDMI", true);
  ASSERT_TRUE(hdmi);
  EXPECT_EQ(hdmi->device_name, "HDMI");
}

// A missing microphone left behind by a start that then failed must not show up as the
// fallback of the next, unrelated start.
TEST_F(RecorderTest, MissingMicOfAFailedStartDoesNotLeakIntoTheNext) {
  auto d = mic("Mic");
  capture->set_default_input(d);
  d->build_error = std::string(platform::audio_error::kConfigNotSupported);
  EXPECT_NE(start_error("Gone Mic"), "started");
  d->build_error.reset();
  auto r = audio::start_recorder(deps(), std::nullopt, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->missing_mic);
}

// A device (or sound server) that never answers does not hang the take: the start gives up
// with a text that reads as "device not available", and the late thread cleans up after itself.
TEST_F(RecorderTest, AStartThatNeverAnswersTimesOut) {
  capture->set_default_input(mic("Mic"));
  capture->hang_builds();
  auto dep = deps();
  dep.start_timeout = 200ms;
  const auto begun = std::chrono::steady_clock::now();
  auto r = audio::start_recorder(dep, std::nullopt, false);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  ASSERT_FALSE(r);
  const auto text = fmt_app_error(r.error());
  EXPECT_EQ(text, "audio: device not available: the audio device did not open within 200 ms");
  EXPECT_TRUE(audio::classify_mic_error(text));
  capture->release_builds();
  // The late thread goes on to open the device; once it has, it drops it unstarted.
  ASSERT_TRUE(capture->wait_until_built(1));
  expect_nothing_left();
  // The late thread opened the device for nobody: it never started capturing into this
  // process's pages or telemetry.
  EXPECT_EQ(capture->started_streams(), 0);
  EXPECT_TRUE(app->events_named("sorv:level").empty());
}

// The device goes away during the capture: what arrived before is kept, and the recorder's
// owner is told (a watch set after the loss hears of it at once).
TEST_F(RecorderTest, AStreamErrorKeepsWhatArrivedBeforeAndTellsTheOwner) {
  auto d = mic("Mic");
  d->samples = sine(440, 16000, 16000, 0.25, 1);
  d->block_frames = 160;
  d->fail_after = 10;
  capture->set_default_input(d);
  auto r = audio::start_recorder(deps(), std::nullopt, false);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->loss);
  std::promise<std::string> told;
  r->loss->watch([&](const std::string& error) { told.set_value(error); });
  auto heard = told.get_future();
  ASSERT_EQ(heard.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(heard.get(), platform::audio_error::kDeviceGone);
  const auto rec = record(*r);
  EXPECT_EQ(rec.samples.size(), 1600u);
  std::string late;
  r->loss->watch([&](const std::string& error) { late = error; });
  EXPECT_EQ(late, platform::audio_error::kDeviceGone);
  EXPECT_EQ(r->loss->error(), std::optional<std::string>(platform::audio_error::kDeviceGone));
}

// The threads of this process named as capture threads that can still run code (the capture
// layer's own stream thread may carry the name it inherited), by thread id. A thread that has
// returned and been joined stays listed under /proc for a moment while the kernel tears it
// down; by then it carries the exiting flag and is not counted: it will never run again.
std::set<int> audio_threads() {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING in the flags field of "stat"
  std::set<int> live;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "sorv-audio") continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos) continue;  // already gone
    std::istringstream fields(line.substr(name_end + 1));
    std::string state, skip;
    unsigned long flags = 0;
    fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
    if (!fields || (flags & kExiting) != 0) continue;
    live.insert(std::stoi(task.path().filename().string()));
  }
  return live;
}

std::set<int> without(const std::set<int>& from, const std::set<int>& minus) {
  std::set<int> out;
  std::ranges::set_difference(from, minus, std::inserter(out, out.end()));
  return out;
}

// A Recorder that is replaced or dropped has ended its capture thread by the time it is
// gone: nothing is left running behind it, not even for a moment. Threads are told apart by
// id, so a capture thread another test let go (and that is still on its way out) is not
// counted as this test's.
TEST_F(RecorderTest, ReplacingOrDroppingARecorderEndsItsCapture) {
  auto d = mic("Mic");
  d->real_time = true;
  d->samples = std::vector<float>(16000 * 60, 0.1f);  // a minute, paced
  capture->set_default_input(d);
  const auto before = audio_threads();
  {
    auto r = audio::start_recorder(deps(), std::nullopt, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(capture->open_streams(), 1);
    const auto first = without(audio_threads(), before);
    ASSERT_GE(first.size(), 1u);
    Recorder other;
    other = std::move(*r);
    auto second_start = audio::start_recorder(deps(), std::nullopt, false);
    ASSERT_TRUE(second_start);
    const auto both = without(audio_threads(), before);
    const auto second = without(both, first);
    EXPECT_EQ(without(first, both), std::set<int>{});  // the first still runs
    EXPECT_EQ(second.size(), first.size());
    // Replaced by another take's recorder in the slot (the paced stream takes a while to stop).
    other = std::move(*second_start);
    EXPECT_EQ(capture->open_streams(), 1);
    EXPECT_EQ(without(audio_threads(), before), second);
  }
  EXPECT_EQ(capture->open_streams(), 0);
  EXPECT_EQ(without(audio_threads(), before), std::set<int>{});
}

// A float device that delivers NaN or infinity: those samples count as silence, and the rest
// of the take comes through exactly as if they had been silent (one such sample used to stay
// in the filters and silence everything after it).
TEST_F(RecorderTest, NonFiniteSamplesAreSilenceAndSpareTheRestOfTheTake) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t from;  // interleaved index of the first bad sample
    std::size_t count;
    float bad;
  };
  const std::vector<Case> cases{
      {"a block of NaN at 16 kHz", 16000, 1, 4800, 480, nan},
      {"one +inf at 16 kHz", 16000, 1, 8000, 1, inf},
      {"-inf on one channel at 48 kHz stereo", 48000, 2, 48001, 1, -inf},
  };
  auto take = [&](const Case& c, std::vector<float> samples) {
    auto shared = std::make_shared<MemoryAudioCapture>();
    auto d = MemoryAudioDevice::capture("Mic", c.rate, c.channels, SampleFormat::F32,
                                        std::move(samples));
    shared->add(d);
    shared->set_default_input(d);
    auto dep = deps();
    dep.capture = shared;
    auto r = audio::start_recorder(dep, std::nullopt, false);
    EXPECT_TRUE(r) << c.name;
    if (!r) return audio::RecordedAudio{};
    EXPECT_TRUE(shared->wait_until_played());
    return audio::stop_recorder(*r);
  };
  for (const auto& c : cases) {
    const auto clean = sine(440, c.rate, c.rate, 0.25, c.channels);  // one second
    auto bad = clean;
    auto silent = clean;
    for (std::size_t i = c.from; i < c.from + c.count; ++i) {
      bad[i] = c.bad;
      silent[i] = 0.0f;
    }
    const auto got = take(c, bad);
    const auto want = take(c, silent);
    ASSERT_EQ(got.samples.size(), 16000u) << c.name;
    EXPECT_EQ(got.samples, want.samples) << c.name;
    EXPECT_EQ(got.stats.peak_dbfs, want.stats.peak_dbfs) << c.name;
    EXPECT_EQ(got.stats.active_dbfs, want.stats.active_dbfs) << c.name;
    EXPECT_EQ(got.stats.noise_dbfs, want.stats.noise_dbfs) << c.name;
    // The last quarter second still holds the tone.
    int tail_peak = 0;
    for (std::size_t i = 12000; i < got.samples.size(); ++i) {
      tail_peak = std::max(tail_peak, std::abs(int(got.samples[i])));
    }
    EXPECT_GT(tail_peak, 8000) << c.name;
  }
}

TEST(RecordedDuration, WholeMillisecondsOfTheBuffer) {
  Recorder r;
  r.buffer = std::make_shared<dsp::SampleBuffer>();
  EXPECT_EQ(audio::recorded_duration(r), 0u);
  r.buffer->samples.assign(15, 0.0f);
  EXPECT_EQ(audio::recorded_duration(r), 0u);
  r.buffer->samples.assign(16000, 0.0f);
  EXPECT_EQ(audio::recorded_duration(r), 1000u);
  r.buffer->samples.assign(16031, 0.0f);
  EXPECT_EQ(audio::recorded_duration(r), 1001u);
}

TEST(ListMics, CaptureDevicesWithTheirDefaultFlag) {
  MemoryAudioCapture capture;
  auto empty = audio::list_mics(capture);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(audio::count_inputs(capture), 0u);

  auto a = MemoryAudioDevice::capture("Mic A");
  capture.add(a);
  capture.add(MemoryAudioDevice::render("Speakers"));
  capture.add(std::make_shared<MemoryAudioDevice>(AudioDirection::Capture, std::nullopt,
                                                  platform::StreamConfig{1, 16000}));
  capture.add(MemoryAudioDevice::capture("Mic B"));
  capture.add(MemoryAudioDevice::capture("Mic A"));  // two devices of one name
  capture.set_default_input(a);

  auto list = audio::list_mics(capture);
  ASSERT_TRUE(list);
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  for (const auto& e : *list) json.push_back(audio::mic_entry_json(e));
  EXPECT_EQ(json.dump(), R"([{"id":"Mic A","name":"Mic A","is_default":true},)"
                         R"({"id":"Mic B","name":"Mic B","is_default":false},)"
                         R"({"id":"Mic A","name":"Mic A","is_default":true}])");
  EXPECT_EQ(audio::count_inputs(capture), 4u);  // the unnamed one is usable, just not listed

  capture.fail_enumeration("no server");
  auto failed = audio::list_mics(capture);
  ASSERT_FALSE(failed);
  EXPECT_EQ(fmt_app_error(failed.error()),
            "audio: A backend-specific error has occurred: no server");
  EXPECT_EQ(audio::count_inputs(capture), 0u);
}

TEST(ClassifyMicError, DeviceMissingOrUnavailable) {
  struct Case {
    std::string text;
    bool missing;
  };
  const std::vector<Case> cases{
      {"audio: " + std::string(platform::audio_error::kDeviceGone), true},
      {"audio: no default input device", true},
      {"audio: the device associated with the stream is no longer available", true},
      {"audio: DeviceNotAvailable", true},
      {"Device Not Available", true},
      {"audio: chosen mic NOT FOUND", true},
      {"audio: unsupported format: I32", false},
      {"audio: no default output device", false},
      {"audio: " + std::string(platform::audio_error::kConfigNotSupported), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(audio::classify_mic_error(c.text), c.missing) << c.text;
}

// The process's own entry: a capture layer and application handle, and the recorder slot
// that holds the running capture.
TEST(RecorderSlot, StartWithTheProcessTelemetryAndStopFromTheSlot) {
  platform::MemoryPlatform mem;
  auto events = std::make_shared<platform::RecordingAppHandle>();
  audio::RecorderSlot slot_of_take;
  auto d = MemoryAudioDevice::capture("Desk Mic", 32000, 1, SampleFormat::I16,
                                      std::vector<float>(32000, 0.25f));
  mem.audio->add(d);
  mem.audio->set_default_input(d);

  auto started = audio::start_recorder(events, mem.audio, "Gone Mic", false);
  ASSERT_TRUE(started) << fmt_app_error(started.error());
  EXPECT_EQ(started->missing_mic, std::optional<std::string>("Gone Mic"));
  slot_of_take.with([&](std::optional<Recorder>& slot) { slot = std::move(*started); });
  ASSERT_TRUE(mem.audio->wait_until_played());

  auto taken = slot_of_take.with(
      [](std::optional<Recorder>& slot) { return std::exchange(slot, std::nullopt); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->sample_rate, 32000u);
  const auto rec = audio::stop_recorder(*taken);
  EXPECT_EQ(rec.samples.size(), 16000u);  // ceil((32000 - 1) / 2)
  EXPECT_EQ(mem.audio->open_streams(), 0);
}
