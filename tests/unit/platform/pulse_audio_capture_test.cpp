// The PulseAudio layer against sound servers that are not there or never answer (the working
// server is exercised by the desktop tests).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>

#include <gtest/gtest.h>

#include "audio/audio.h"
#include "platform/audio_capture.h"
#include "support/test_support.h"

using namespace sorv_lib;
using namespace std::chrono_literals;

namespace {

// A Unix socket that accepts connections into its backlog and never says a word.
class SilentServer {
 public:
  // Listens without ever accepting, so clients connect into the backlog and then wait for an
  // answer that never comes.
  explicit SilentServer(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path too long for sun_path and always ends it with a NUL.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      // ADD_FAILURE because an ASSERT cannot return from a constructor.
      ADD_FAILURE() << "cannot listen on " << path;
    }
  }
  ~SilentServer() { ::close(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace

TEST(PulseAudioCapture, AServerThatNeverAnswersTimesOutAsDeviceNotAvailable) {
  sorv_test::TempDir dir;
  SilentServer server(dir / "native");
  // The time-out of 300ms bounds how long each call waits for the server.
  auto capture = platform::make_pulse_audio_capture("unix:" + (dir / "native").string(), 300ms);

  const auto begun = std::chrono::steady_clock::now();
  auto devices = capture->devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error(),
            "the sound server did not answer within 300 ms (device not available)");
  EXPECT_EQ(capture->default_input_device(), nullptr);
  EXPECT_EQ(capture->default_output_device(), nullptr);
  // The 5s bound shows that the time-out, not the silent server, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);

  // The take start reads both as a missing device.
  audio::CaptureDeps deps;
  deps.capture = capture;
  // A named microphone fails with an error that classify_mic_error counts as a microphone problem.
  auto chosen = audio::start_recorder(deps, "Some Mic", false);
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(audio::classify_mic_error(fmt_app_error(chosen.error())))
      << fmt_app_error(chosen.error());
  // With no name the recorder falls back to the default input, which is null here.
  auto fallback = audio::start_recorder(deps, std::nullopt, false);
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fmt_app_error(fallback.error()), "audio: no default input device");
}

TEST(PulseAudioCapture, NoServerIsDeviceNotAvailable) {
  sorv_test::TempDir dir;
  // Nothing exists at this path, so the connection is refused at once.
  auto capture = platform::make_pulse_audio_capture("unix:" + (dir / "nothing").string(), 300ms);
  auto devices = capture->devices();
  ASSERT_FALSE(devices);
  EXPECT_TRUE(audio::classify_mic_error(devices.error())) << devices.error();
  auto list = audio::list_mics(*capture);
  ASSERT_FALSE(list);
  // rfind at position 0 checks only that the text begins with this prefix.
  EXPECT_EQ(fmt_app_error(list.error()).rfind("audio: A backend-specific error has occurred: ", 0),
            0u);
  // A failed listing counts as zero inputs.
  EXPECT_EQ(audio::count_inputs(*capture), 0u);
}
