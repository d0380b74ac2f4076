// Recording through the real PulseAudio server of with-desktop.sh: a 48 kHz stereo pipe source
// fed espeak-ng speech, the null sink's monitor while paplay plays, the device list as pactl
// sees it, a missing microphone, and a source that goes away mid-recording.
#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "audio/mic_check.h"
#include "platform/audio_capture.h"
#include "platform/memory/recording_app_handle.h"
#include "support/command.h"
#include "support/desktop_audio.h"
#include "support/test_support.h"

using namespace sorv_lib;
using namespace std::chrono_literals;
using sorv_test::best_correlation;
using sorv_test::FifoFeeder;
using sorv_test::make_speech;
using sorv_test::Module;
using sorv_test::run_command;
using sorv_test::shell_quote;

namespace {

// Collects the telemetry events that the capture code reports. The test reads `events` under the
// same mutex that the hook locks when it writes, so reads and writes never overlap.
struct TelemetryLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

// Builds recorder dependencies on the real PulseAudio capture layer. The telemetry hook is set
// only when a log is passed; otherwise `deps.telemetry` keeps its default.
audio::CaptureDeps real_deps(std::shared_ptr<platform::RecordingAppHandle> app,
                             std::shared_ptr<TelemetryLog> telemetry = nullptr) {
  audio::CaptureDeps deps;
  deps.app = std::move(app);
  deps.capture = platform::make_pulse_audio_capture();
  if (telemetry) {
    // The lambda holds the log by shared_ptr, so the log outlives every copy of these deps,
    // including copies kept by a running recorder.
    deps.telemetry = [telemetry](const std::string& name, nlohmann::ordered_json props) {
      std::lock_guard lock(telemetry->mutex);
      telemetry->events.emplace_back(name, std::move(props));
    };
  }
  return deps;
}

// Runs a pactl query with JSON output. A nonzero exit is recorded as a failure but does not stop
// the test.
nlohmann::json pactl_json(const std::string& what) {
  const auto r = run_command("pactl -f json " + what);
  EXPECT_EQ(r.exit_code, 0);
  // With exceptions off, unparsable output yields a discarded json value instead of throwing.
  return nlohmann::json::parse(r.output, nullptr, false);
}

}  // namespace

// The source runs at 48 kHz stereo, but the recorder reports that device rate while its samples
// come out as 16 kHz mono. Every duration below is therefore samples divided by 16000.
TEST(AudioCaptureDesktop, A48kStereoSourceRecordsAt16kMonoAndMatchesTheSpeech) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::TempDir dir;
  const auto speech = make_speech(dir);
  // More than 16000 mono samples means more than one second of speech to correlate against.
  ASSERT_GT(speech.mono16.size(), 16000u);
  const auto fifo = dir / "studio.fifo";
  // The description Studio48 is the name `start_recorder` is asked for. The FIFO must exist as the
  // module's input before it is fed.
  Module source(
      "module-pipe-source source_name=studio48 file=" + fifo.string() +
      " format=s16le rate=48000 channels=2 source_properties=device.description=Studio48");
  FifoFeeder feeder(fifo, 4, 48000);

  auto app = std::make_shared<platform::RecordingAppHandle>();
  auto recorder = audio::start_recorder(real_deps(app), "Studio48", false);
  ASSERT_TRUE(recorder) << fmt_app_error(recorder.error());
  EXPECT_EQ(recorder->device_name, "Studio48");
  EXPECT_EQ(recorder->sample_rate, 48000u);
  EXPECT_FALSE(recorder->missing_mic);

  // Lets the stream get running before any speech reaches the FIFO, so the start of the speech is
  // not lost.
  std::this_thread::sleep_for(300ms);
  feeder.play(speech.stereo48);
  ASSERT_TRUE(feeder.wait_played(30s));
  // Gives the tail of the speech time to pass through the server into the recorder before it
  // stops.
  std::this_thread::sleep_for(400ms);
  const auto rec = audio::stop_recorder(*recorder);

  const double seconds = double(rec.samples.size()) / 16000;
  // The recording also holds the silence before and after the speech, so it must be longer than
  // the speech alone.
  EXPECT_GT(seconds, double(speech.mono16.size()) / 16000);
  // The recorder's own duration must agree with the sample count to within 0.3 s.
  EXPECT_NEAR(seconds, std::chrono::duration<double>(rec.duration).count(), 0.3);
  // A correlation above 0.9 shows the downmixed and resampled signal still matches the speech.
  EXPECT_GT(best_correlation(rec.samples, speech.mono16), 0.9);
  EXPECT_GT(vad::speech_ms(rec.samples), 1000u);
  // Microphone recording sends level events to the app; the loopback test below expects none.
  EXPECT_FALSE(app->events_named("sorv:level").empty());
}

TEST(AudioCaptureDesktop, LoopbackRecordsTheDefaultSinkWhilePaplayPlays) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::TempDir dir;
  const auto speech = make_speech(dir);
  auto app = std::make_shared<platform::RecordingAppHandle>();
  // No device choice with loopback on records the default sink's monitor, which is where paplay's
  // output goes.
  auto recorder = audio::start_recorder(real_deps(app), std::nullopt, true);
  ASSERT_TRUE(recorder) << fmt_app_error(recorder.error());
  EXPECT_EQ(recorder->sample_rate, 16000u);  // the null sink's rate

  std::this_thread::sleep_for(200ms);
  // paplay returns once playback is done, so the 300 ms that follows only covers the server's
  // latency.
  const auto played = run_command("paplay " + shell_quote(speech.wav) + " 2>&1");
  ASSERT_EQ(played.exit_code, 0) << played.output;
  std::this_thread::sleep_for(300ms);
  const auto rec = audio::stop_recorder(*recorder);
  EXPECT_GT(best_correlation(rec.samples, speech.mono16), 0.9);
  // Loopback recording sends no level events.
  EXPECT_TRUE(app->events_named("sorv:level").empty());
}

TEST(AudioCaptureDesktop, ListMicsMatchesTheNonMonitorSources) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::TempDir dir;
  // The nested quoting keeps the space in "Second Mic" inside one module argument, so the
  // description reaches the server whole.
  Module extra("module-pipe-source source_name=second file=" + (dir / "second.fifo").string() +
               " format=float32le rate=44100 channels=1 "
               "\"source_properties='device.description=\\\"Second Mic\\\"'\"");

  const auto sources = pactl_json("list sources");
  const auto default_source = run_command("pactl get-default-source").output;
  std::vector<std::pair<std::string, bool>> expected;
  // The list is built in pactl's order. `list_mics` must match it element by element, in the same
  // order, because the vectors are compared directly.
  for (const auto& s : sources) {
    // pactl names the monitored sink under "monitor_source"; empty for a real source.
    if (!s.value("monitor_source", "").empty()) continue;
    // `pactl get-default-source` ends its output with a newline, hence the "\n" added before the
    // comparison.
    expected.emplace_back(s.value("description", ""), s.value("name", "") + "\n" == default_source);
  }
  // There must be at least the default source plus the extra one loaded above.
  ASSERT_GE(expected.size(), 2u);

  auto capture = platform::make_pulse_audio_capture();
  auto mics = audio::list_mics(*capture);
  ASSERT_TRUE(mics) << fmt_app_error(mics.error());
  std::vector<std::pair<std::string, bool>> listed;
  for (const auto& m : *mics) {
    // On PulseAudio a mic's id and name are the same string, the source description.
    EXPECT_EQ(m.id, m.name);
    listed.emplace_back(m.name, m.is_default);
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(audio::count_inputs(*capture), expected.size());

  // The float source opens as F32 at its own rate.
  auto app = std::make_shared<platform::RecordingAppHandle>();
  // Selects the device by its description. Its float32le 44.1 kHz format checks a rate other than
  // 48000.
  auto recorder = audio::start_recorder(real_deps(app), "Second Mic", false);
  ASSERT_TRUE(recorder) << fmt_app_error(recorder.error());
  EXPECT_EQ(recorder->sample_rate, 44100u);
  audio::stop_recorder(*recorder);
}

TEST(AudioCaptureDesktop, UnknownMicFallsBackToTheDefaultWithMissingMicAndTelemetry) {
  SORV_REQUIRE_DESKTOP();
  auto app = std::make_shared<platform::RecordingAppHandle>();
  auto telemetry = std::make_shared<TelemetryLog>();
  // No source has this description. The start must still succeed, falling back to the default
  // source.
  auto recorder = audio::start_recorder(real_deps(app, telemetry), "USB Desk Mic", false);
  ASSERT_TRUE(recorder) << fmt_app_error(recorder.error());

  std::string default_description;
  // Finds the default source's description by matching its name against `get-default-source`,
  // including the trailing newline.
  const auto default_source = run_command("pactl get-default-source").output;
  for (const auto& s : pactl_json("list sources")) {
    if (s.value("name", "") + "\n" == default_source)
      default_description = s.value("description", "");
  }
  EXPECT_EQ(recorder->device_name, default_description);
  // `missing_mic` carries the requested name, so the caller can report which choice was not found.
  EXPECT_EQ(recorder->missing_mic, std::optional<std::string>("USB Desk Mic"));
  {
    std::lock_guard lock(telemetry->mutex);
    // Exactly one event is expected. The payloads are compared as dumped ordered_json, so key
    // order matters as well as the values.
    ASSERT_EQ(telemetry->events.size(), 1u);
    EXPECT_EQ(telemetry->events[0].first, "dictation.mic_missing");
    EXPECT_EQ(telemetry->events[0].second.dump(),
              nlohmann::ordered_json({{"chosen_hash", mic_check::device_hash("USB Desk Mic")},
                                      {"chosen_category", "usb"}})
                  .dump());
  }
  audio::stop_recorder(*recorder);

  // The next start without a choice reports nothing missing.
  auto plain = audio::start_recorder(real_deps(app, telemetry), std::nullopt, false);
  ASSERT_TRUE(plain);
  // Without a requested device nothing can be missing, so no name is reported.
  EXPECT_FALSE(plain->missing_mic);
}

// An unplugged device ends the stream with the device-gone error; it is never moved to another.
TEST(AudioCaptureDesktop, ASourceThatGoesAwayEndsTheStreamWithAnError) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::TempDir dir;
  const auto fifo = dir / "gone.fifo";
  // Held by unique_ptr so the module can be unloaded mid-stream.
  auto source =
      std::make_unique<Module>("module-pipe-source source_name=gone file=" + fifo.string() +
                               " format=s16le rate=48000 channels=2 "
                               "source_properties=device.description=Gone");
  // Held by unique_ptr so the feeder can be destroyed after the stream, in a chosen order.
  auto feeder = std::make_unique<FifoFeeder>(fifo, 4, 48000);
  auto capture = platform::make_pulse_audio_capture();
  std::shared_ptr<platform::AudioDevice> device;
  auto all = capture->devices();
  ASSERT_TRUE(all) << all.error();
  for (const auto& d : *all) {
    if (d->name() == std::string("Gone")) device = d;
  }
  ASSERT_TRUE(device);
  const auto config = device->default_input_config();
  ASSERT_TRUE(config) << config.error();
  // The default input config must mirror the module arguments: 2 channels, 48000 Hz, signed
  // 16-bit.
  EXPECT_EQ(*config, (platform::StreamConfig{2, 48000, platform::SampleFormat::I16}));
  // A capture source has no output side, so asking for an output config returns the not-supported
  // error text.
  EXPECT_EQ(device->default_output_config().error(),
            std::string(platform::audio_error::kStreamTypeNotSupported));

  std::mutex mutex;
  std::condition_variable cv;
  std::size_t bytes = 0;
  std::vector<std::string> errors;
  // The data callback only adds up bytes. The error callback records the text and wakes the
  // waiting test thread.
  auto stream = capture->build_input_stream(
      *device, *config,
      [&](std::span<const std::byte> block) {
        std::lock_guard lock(mutex);
        bytes += block.size();
      },
      [&](const std::string& error) {
        {
          std::lock_guard lock(mutex);
          errors.push_back(error);
        }
        cv.notify_all();
      });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());
  // Lets data flow first, so the check that `bytes` is greater than zero shows the stream ran
  // before the source went away.
  std::this_thread::sleep_for(300ms);
  source->unload();
  {
    std::unique_lock lock(mutex);
    // Waits up to 5 s for the error. Exactly one device-gone error is expected, with no retry onto
    // another source.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !errors.empty(); }));
    EXPECT_EQ(errors, std::vector<std::string>{std::string(platform::audio_error::kDeviceGone)});
    EXPECT_GT(bytes, 0u);
  }
  // The stream is destroyed while the mutex, `bytes` and `errors` that its callbacks refer to are
  // still alive; the feeder goes after it.
  stream->reset();
  feeder.reset();

  // Building on a device that is gone fails with the same text.
  auto again = capture->build_input_stream(
      *device, *config, [](auto) {}, [](auto&) {});
  ASSERT_FALSE(again);
  // The error text from building a stream on a vanished device must be recognized as a microphone
  // error.
  EXPECT_TRUE(audio::classify_mic_error(again.error())) << again.error();
}

// One capture layer serves take after take: nothing records between them, and when the sound
// server drops the layer's connection the next take connects again and records.
TEST(AudioCaptureDesktop, TakeAfterTakeNothingRecordsBetweenAndADroppedConnectionComesBack) {
  // A sine source produces data without stopping, so every take records without a feeder.
  SORV_REQUIRE_DESKTOP();
  Module source(
      "module-sine-source source_name=steady rate=48000 frequency=440 "
      "source_properties=device.description=Steady");
  auto deps = real_deps(std::make_shared<platform::RecordingAppHandle>());
  // Counts recording streams on "steady" by matching each source-output's source index. The
  // defaults -1 and -2 differ, so entries with missing fields never count.
  auto outputs_on_steady = [] {
    int count = 0;
    const auto sources = pactl_json("list sources");
    const auto outputs = pactl_json("list source-outputs");
    for (const auto& s : sources) {
      if (s.value("name", "") != "steady") continue;
      for (const auto& o : outputs) count += o.value("source", -1) == s.value("index", -2);
    }
    return count;
  };
  // The server drops every connection of ours, through its command-line interface (pactl has
  // no such command).
  sorv_test::TempDir dir;
  const auto cli = dir / "cli";
  // Loads the server's command-line protocol on a private socket, which accepts `kill-client`.
  Module cli_module("module-cli-protocol-unix socket=" + cli.string());
  // Kills every client whose application name is Sorvanel. The commands are sent over the Unix
  // socket with a short Python script. An ASSERT failure here returns only from the lambda.
  auto drop_our_connections = [&] {
    std::string commands;
    for (const auto& client : pactl_json("list clients")) {
      if (client["properties"].value("application.name", "") != "Sorvanel") continue;
      commands += "kill-client " + std::to_string(client.value("index", -1)) + "\n";
    }
    ASSERT_FALSE(commands.empty()) << "no connection of ours to drop";
    const auto sent = run_command(
        "/usr/bin/python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); "
        "s.connect(sys.argv[1]); s.sendall(sys.argv[2].encode()); s.close()' " +
        shell_quote(cli.string()) + " " + shell_quote(commands) + " 2>&1");
    ASSERT_EQ(sent.exit_code, 0) << sent.output;
    // The server has dropped them once it lists none.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool ours = false;
      for (const auto& client : pactl_json("list clients")) {
        ours = ours || client["properties"].value("application.name", "") == "Sorvanel";
      }
      if (!ours) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the server kept our connection";
  };

  // Every take shares `deps`, and with it one capture layer. Takes 0 and 1 reuse the first
  // connection, take 2 must reconnect after the drop, and take 3 checks that the new connection
  // keeps working.
  for (int take = 0; take < 4; ++take) {
    if (take == 2) drop_our_connections();
    auto recorder = audio::start_recorder(deps, "Steady", false);
    ASSERT_TRUE(recorder) << "take " << take << ": " << fmt_app_error(recorder.error());
    EXPECT_EQ(recorder->device_name, "Steady");
    EXPECT_FALSE(recorder->missing_mic);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits up to 10 s for the first recorded audio, so an empty take shows as a failure rather
    // than a hang.
    while (audio::recorded_duration(*recorder) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(audio::recorded_duration(*recorder), 0u) << "take " << take;
    // Exactly one stream on the source during a take: none is left over from the previous take.
    EXPECT_EQ(outputs_on_steady(), 1) << "take " << take;
    (void)audio::stop_recorder(*recorder);
    // The server learns of the closed stream a moment after the stop.
    const auto closed_by = std::chrono::steady_clock::now() + 10s;
    // Polls until the server no longer lists the stopped stream, which is the "nothing records
    // between takes" check.
    while (outputs_on_steady() != 0 && std::chrono::steady_clock::now() < closed_by) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(outputs_on_steady(), 0) << "after take " << take;
  }
}
