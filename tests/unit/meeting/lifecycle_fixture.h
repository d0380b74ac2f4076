// A meeting environment over memory doubles (clock, files, capture devices) and the stand-in
// backend, with the rotation's time stepped by hand. Tests feed samples into the registered
// meeting's capture buffers, step the rotation and look at what the backend received.
#pragma once

#include <cmath>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "meeting/pending.h"
#include "meeting/running.h"
#include "meeting/segments.h"
#include "meeting/stop.h"
#include "platform/memory/memory_platform.h"
#include "platform/memory/recording_app_handle.h"
#include "support/manual_ticker.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace sorv_test {

using sorv_lib::meeting::MonoTime;

// A second of a 220 Hz tone at 16 kHz, quiet enough to be raised by the make-up gain.
inline std::vector<float> tone(std::size_t n, float amplitude = 0.05f, double hz = 220) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] =
        amplitude * static_cast<float>(std::sin(2 * 3.141592653589793 * hz * double(i) / 16000));
  }
  return out;
}

class MeetingLifecycle : public ::testing::Test {
 protected:
  using Env = sorv_lib::meeting::MeetingEnv;

  void SetUp() override {
    mic_ = sorv_lib::platform::MemoryAudioDevice::capture("Desk mic");
    speakers_ = sorv_lib::platform::MemoryAudioDevice::render("Headphones");
    speakers_->form = sorv_lib::platform::OutputForm::Headphones;
    mp_.audio->add(mic_);
    mp_.audio->add(speakers_);
    mp_.audio->set_default_input(mic_);
    mp_.audio->set_default_output(speakers_);

    env_.backend.runtime = runtime_;
    env_.backend.fresh_token = [this]() -> asio::awaitable<sorv_lib::Result<std::string>> {
      std::string token = get(token_);
      if (token.empty()) co_return sorv_lib::fail(sorv_lib::AppError::other("not signed in"));
      co_return token;
    };
    env_.backend.proxy_url = [this] { return get(url_); };
    env_.backend.now_unix = [] { return std::int64_t{1'751'637'909}; };
    env_.slot = slot_;
    env_.clock = mp_.clock;
    env_.files = mp_.files;
    env_.meetings_dir = dir_.path() / "meetings";
    env_.capture.app = app_;
    env_.capture.capture = mp_.audio;
    env_.capture.start_timeout = std::chrono::seconds(5);
    env_.mic_id = [] { return std::optional<std::string>(); };
    env_.lane_features = [this] { return get(features_); };
    env_.take.capturing = [this] { return get(capturing_); };
    env_.take.busy_since = [this] { return get(busy_since_); };
    env_.take.set_busy_since = [this](std::optional<MonoTime> at) {
      std::lock_guard lock(mutex_);
      busy_since_ = at;
    };
    env_.rotation_interval = std::chrono::seconds(2);
    env_.wait = [this](std::chrono::milliseconds d) { return ticker_.wait(d); };
    env_.pending = std::make_shared<sorv_lib::meeting::PendingRetry>();
    runtime_refs_ = runtime_.use_count();
  }

  void TearDown() override {
    // Nothing may keep capturing after a test, and no task may outlive what it refers to:
    // every rotation still waiting is woken, finds its meeting gone and ends, letting go of
    // its copy of the environment (a frame left waiting would hold the runtime for ever).
    sorv_lib::meeting::stop_meeting_captures(*slot_);
    EXPECT_TRUE(env_.pending->wait_idle(std::chrono::seconds(10)));
    ticker_.advance(std::chrono::hours(24));
    EXPECT_TRUE(eventually([&] { return runtime_.use_count() == runtime_refs_; }))
        << "a task of the test still runs";
    runtime_->shutdown();
  }

  template <typename T>
  T get(const T& value) {
    std::lock_guard lock(mutex_);
    return value;
  }
  template <typename T, typename V>
  void set(T& field, V value) {
    std::lock_guard lock(mutex_);
    field = std::move(value);
  }

  template <typename T>
  T run(asio::awaitable<T> call) {
    return asio::co_spawn(runtime_->executor(), std::move(call), asio::use_future).get();
  }
  sorv_lib::Result<void> start(std::string kind = "video_call", std::optional<bool> consent = {}) {
    return run(sorv_lib::meeting::start_meeting(env_, std::move(kind), consent));
  }
  sorv_lib::Result<sorv_lib::meeting::Meeting> stop() {
    return run(sorv_lib::meeting::stop_meeting(env_));
  }

  // Appends samples to a capture buffer of the registered meeting.
  void feed(const std::string& stream, const std::vector<float>& samples) {
    slot_->read([&](const std::optional<sorv_lib::meeting::RunningMeeting>& m) {
      ASSERT_TRUE(m);
      auto* recorder = stream == "me" ? &m->mic : (m->system ? &*m->system : nullptr);
      ASSERT_NE(recorder, nullptr) << stream;
      std::lock_guard lock(recorder->buffer->mutex);
      recorder->buffer->samples.insert(recorder->buffer->samples.end(), samples.begin(),
                                       samples.end());
    });
  }
  // Lets one interval pass and waits until the rotation is waiting again (or has ended).
  void rotate(bool expect_next = true) {
    ASSERT_TRUE(ticker_.wait_pending(1)) << "the rotation is not waiting";
    ticker_.advance(env_.rotation_interval);
    if (expect_next) {
      ASSERT_TRUE(ticker_.wait_pending(1)) << "the rotation did not come round";
    }
  }
  // Waits (polling, at most 5 s) until the condition holds.
  template <typename F>
  bool eventually(F&& condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }
  std::filesystem::path folder(std::int64_t id) const {
    return env_.meetings_dir / std::to_string(id);
  }
  std::int64_t registered_id() {
    return slot_->read([](const auto& m) { return m ? m->id : std::int64_t{-1}; });
  }

  TempDir dir_;
  sorv_lib::platform::MemoryPlatform mp_;
  std::shared_ptr<sorv_lib::platform::RecordingAppHandle> app_ =
      std::make_shared<sorv_lib::platform::RecordingAppHandle>();
  std::shared_ptr<sorv_lib::platform::MemoryAudioDevice> mic_;
  std::shared_ptr<sorv_lib::platform::MemoryAudioDevice> speakers_;
  std::shared_ptr<sorv_lib::Runtime> runtime_ = std::make_shared<sorv_lib::Runtime>(2, 4);
  StandInBackend backend_;
  ManualTicker ticker_;
  std::shared_ptr<sorv_lib::meeting::MeetingSlot> slot_ =
      std::make_shared<sorv_lib::meeting::MeetingSlot>();

  std::mutex mutex_;
  std::string token_ = "tok-1";
  std::optional<std::string> url_ = backend_.url();
  nlohmann::ordered_json features_ = {{"participantConfirm", false}};
  bool capturing_ = false;
  std::optional<MonoTime> busy_since_;
  Env env_;
  long runtime_refs_ = 0;  // holders of the runtime when no task runs
};

}  // namespace sorv_test
