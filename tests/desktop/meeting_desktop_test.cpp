// A video call recorded through the real PulseAudio server of with-desktop.sh: espeak-ng
// speech on the microphone (the pipe source) and other speech played into the default sink,
// cut into segments every 2 s, uploaded to the stand-in backend and finished; and the kind of
// the default playback device as the sound server tells it.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "meeting/pending.h"
#include "meeting/running.h"
#include "meeting/stop.h"
#include "platform/audio_capture.h"
#include "platform/memory/fake_clock.h"
#include "platform/memory/recording_app_handle.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/desktop_audio.h"
#include "support/flac_decode.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

using namespace sorv_lib;
using namespace std::chrono_literals;
using sorv_test::run_command;
using sorv_test::shell_quote;

namespace {

// The decoded segments of one stream, joined in sequence order.
std::vector<std::int16_t> joined(const std::vector<sorv_test::MeetingUpload>& uploads,
                                 const std::string& stream) {
  std::vector<std::pair<int, std::vector<std::int16_t>>> parts;
  for (const auto& u : uploads) {
    if (u.stream != stream) continue;
    auto decoded = sorv_test::decode_flac(u.flac);
    EXPECT_TRUE(decoded);
    if (!decoded) continue;
    EXPECT_EQ(decoded->sample_rate, 16000u);
    EXPECT_EQ(decoded->channels, 1u);
    parts.emplace_back(std::stoi(u.seq), std::move(decoded->samples));
  }
  std::sort(parts.begin(), parts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::int16_t> out;
  for (const auto& [seq, samples] : parts) out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

TEST(MeetingDesktop, AVideoCallUploadsMicrophoneAndSystemAudioThatMatchTheirSources) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::TempDir dir;
  const auto me =
      sorv_test::make_speech(dir, "Good morning. This is the person at the microphone.", "me");
  const auto them = sorv_test::make_speech(
      dir, "Hello from the other side of the video call, loud and clear.", "them");
  const auto fifo = std::filesystem::path(std::getenv("SORV_PULSE_DIR")) / "mic.fifo";
  sorv_test::FifoFeeder feeder(fifo, 2, 16000);  // the default source: s16le 16 kHz mono
  // The microphone is read all along, as a real one runs in real time: with no reader the
  // pipe source lets its fifo fill, and the meeting would begin with what waited there.
  sorv_test::ChildProcess listener({"parec", "-d", "mic", "--raw", "--format=s16le",
                                    "--rate=16000", "--channels=1", "/dev/null"});
  // Recordings from the microphone source: the listener's, then the meeting's as well.
  auto recordings_of_mic = [] {
    int count = 0;
    const auto sources = nlohmann::json::parse(run_command("pactl -f json list sources").output,
                                               nullptr, false);
    const auto outputs = nlohmann::json::parse(
        run_command("pactl -f json list source-outputs").output, nullptr, false);
    if (!sources.is_array() || !outputs.is_array()) return 0;
    for (const auto& s : sources) {
      if (s.value("name", "") != "mic") continue;
      for (const auto& o : outputs) count += o.value("source", -1) == s.value("index", -2);
    }
    return count;
  };
  ASSERT_TRUE(sorv_test::eventually([&] { return recordings_of_mic() == 1; }, 30s));

  auto runtime = std::make_shared<Runtime>(2, 4);
  sorv_test::StandInBackend backend;
  meeting::MeetingEnv env;
  env.backend.runtime = runtime;
  env.backend.fresh_token = []() -> asio::awaitable<Result<std::string>> { co_return "tok"; };
  env.backend.proxy_url = [&backend] { return std::optional<std::string>(backend.url()); };
  env.backend.now_unix = [] { return std::int64_t{1'751'637'909}; };
  env.slot = std::make_shared<meeting::MeetingSlot>();
  env.clock = platform::make_system_clock();
  env.files = platform::make_local_file_system();
  env.meetings_dir = dir / "meetings";
  env.capture.app = std::make_shared<platform::RecordingAppHandle>();
  env.capture.capture = platform::make_pulse_audio_capture();
  env.mic_id = [] { return std::optional<std::string>(); };
  env.lane_features = [] { return nlohmann::ordered_json::object(); };
  env.rotation_interval = 2s;
  env.pending = std::make_shared<meeting::PendingRetry>();
  auto run = [&](auto call) {
    return asio::co_spawn(runtime->executor(), std::move(call), asio::use_future).get();
  };

  auto started = run(meeting::start_meeting(env, "video_call", true));
  ASSERT_TRUE(started) << fmt_app_error(started.error());
  ASSERT_TRUE(env.slot->read([](const auto& m) { return m && m->system; }));
  EXPECT_EQ(backend.meeting(1)["output_kind"], "unknown");  // the plain null sink

  // The speech starts once the meeting records from the microphone, never before.
  ASSERT_TRUE(sorv_test::eventually([&] { return recordings_of_mic() == 2; }, 30s));
  feeder.play(me.mono16);
  const auto played = run_command("paplay " + shell_quote(them.wav) + " 2>&1");
  ASSERT_EQ(played.exit_code, 0) << played.output;
  ASSERT_TRUE(feeder.wait_played(30s));
  // At least two rotations of each stream before the stop cuts the last segments.
  auto rotations = [&] { return env.slot->read([](const auto& m) { return m->rotations; }); };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const std::uint32_t wanted = rotations() + 2;
  while (rotations() < wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(rotations(), wanted);

  auto stopped = run(meeting::stop_meeting(env));
  ASSERT_TRUE(stopped) << fmt_app_error(stopped.error());
  EXPECT_EQ(stopped->id, 1);
  EXPECT_EQ(stopped->title, "Weekly sync");
  EXPECT_FALSE(std::filesystem::exists(dir / "meetings" / "1"));
  env.pending->wait_idle(10s);

  const auto uploads = backend.meeting_uploads(1);
  const auto me_heard = joined(uploads, "me");
  const auto them_heard = joined(uploads, "them");
  EXPECT_GT(me_heard.size(), me.mono16.size());
  EXPECT_GT(them_heard.size(), them.mono16.size());
  EXPECT_GT(sorv_test::best_correlation(me_heard, me.mono16), 0.8);
  EXPECT_GT(sorv_test::best_correlation(them_heard, them.mono16), 0.8);
  // Each stream heard its own source only.
  EXPECT_LT(sorv_test::best_correlation(me_heard, them.mono16), 0.5);
  runtime->shutdown();
}

TEST(MeetingDesktop, OutputKindFollowsTheDefaultSinksFormFactor) {
  SORV_REQUIRE_DESKTOP();
  auto capture = platform::make_pulse_audio_capture();
  const std::string before = run_command("pactl get-default-sink").output;
  EXPECT_EQ(meeting::default_output_kind(capture.get()), meeting::OutputKind::Unknown);
  {
    sorv_test::Module phones(
        "module-null-sink sink_name=phones sink_properties=device.form_factor=headphone");
    ASSERT_EQ(run_command("pactl set-default-sink phones").exit_code, 0);
    EXPECT_EQ(meeting::default_output_kind(capture.get()), meeting::OutputKind::Headphones);
    sorv_test::Module speakers(
        "module-null-sink sink_name=box sink_properties=device.form_factor=speaker");
    ASSERT_EQ(run_command("pactl set-default-sink box").exit_code, 0);
    EXPECT_EQ(meeting::default_output_kind(capture.get()), meeting::OutputKind::Speakers);
  }
  ASSERT_EQ(run_command("pactl set-default-sink " + before).exit_code, 0);
  EXPECT_EQ(meeting::default_output_kind(capture.get()), meeting::OutputKind::Unknown);
}

}  // namespace
