// An audio capture layer for tests: scripted devices whose streams play a given sample array
// (interleaved floats at the device's rate and channel count, delivered in the device's
// format) on their own thread, with failures to inject at every step. Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/audio_capture.h"

namespace sorv_lib::platform {

// A scripted device. A stream copies the samples, block size, pacing and failure fields when it is
// built, so changing them afterwards only affects streams built later.
class MemoryAudioDevice final : public AudioDevice {
 public:
  // The supported configurations start as just the given one, which is also the default for the
  // device's direction.
  MemoryAudioDevice(AudioDirection direction, std::optional<std::string> name, StreamConfig config,
                    std::vector<float> samples = {})
      : configs{config},
        samples(std::move(samples)),
        direction_(direction),
        name_(std::move(name)),
        config_(config) {}
  // Makes a capture device, 16 kHz mono F32 unless told otherwise. The StreamConfig braces take
  // channels, then rate, then format.
  static std::shared_ptr<MemoryAudioDevice> capture(std::string name, std::uint32_t rate = 16000,
                                                    std::uint16_t channels = 1,
                                                    SampleFormat format = SampleFormat::F32,
                                                    std::vector<float> samples = {}) {
    return std::make_shared<MemoryAudioDevice>(AudioDirection::Capture, std::move(name),
                                               StreamConfig{channels, rate, format},
                                               std::move(samples));
  }
  // Makes a render device, 48 kHz stereo F32 unless told otherwise.
  static std::shared_ptr<MemoryAudioDevice> render(std::string name, std::uint32_t rate = 48000,
                                                   std::uint16_t channels = 2,
                                                   SampleFormat format = SampleFormat::F32,
                                                   std::vector<float> samples = {}) {
    return std::make_shared<MemoryAudioDevice>(AudioDirection::Render, std::move(name),
                                               StreamConfig{channels, rate, format},
                                               std::move(samples));
  }

  AudioDirection direction() const override { return direction_; }
  // An empty name scripts a device whose name cannot be read.
  AudioResult<std::string> name() const override {
    if (!name_) return std::unexpected(audio_error::backend("name unavailable"));
    return *name_;
  }
  AudioResult<std::vector<StreamConfig>> supported_configs() const override {
    if (configs_error) return std::unexpected(*configs_error);
    return configs;
  }
  AudioResult<StreamConfig> default_input_config() const override {
    // Asking a render device for its input default fails with kStreamTypeNotSupported before
    // config_error is looked at, so config_error only shows up for the matching direction.
    if (direction_ != AudioDirection::Capture) {
      return std::unexpected(std::string(audio_error::kStreamTypeNotSupported));
    }
    if (config_error) return std::unexpected(*config_error);
    return config_;
  }
  AudioResult<StreamConfig> default_output_config() const override {
    if (direction_ != AudioDirection::Render) {
      return std::unexpected(std::string(audio_error::kStreamTypeNotSupported));
    }
    if (config_error) return std::unexpected(*config_error);
    return config_;
  }

  OutputForm output_form() const override { return form; }

  // Scripted behaviour; set before the device is used.
  OutputForm form = OutputForm::Unknown;     // what a render device is
  std::vector<StreamConfig> configs;         // supported configurations
  std::optional<std::string> configs_error;  // asking for them fails
  std::optional<std::string> config_error;   // asking for the default fails
  std::vector<float> samples;                // what a stream plays, interleaved
  // A value of 0 is raised to 1 when the stream is built.
  std::size_t block_frames = 480;            // frames per delivered block
  // When false, blocks follow each other as soon as the data callback returns.
  bool real_time = false;                    // pace blocks at the device rate
  std::optional<std::string> build_error;    // building a stream fails
  std::optional<std::string> start_error;    // starting it fails
  // Counts delivered blocks. With 0, the error comes before any data.
  std::optional<std::size_t> fail_after;     // the stream errors after this many blocks
  std::string stream_error = std::string(audio_error::kDeviceGone);

 private:
  AudioDirection direction_;
  std::optional<std::string> name_;
  StreamConfig config_;
};

// Keeps the device list and the defaults. It also holds counters that its streams update under
// mutex_, and a single cv_ serves the hang, build, play and close waits.
class MemoryAudioCapture final : public AudioCapture {
 public:
  // Clears the hang and wakes any build still waiting on it.
  ~MemoryAudioCapture() override { release_builds(); }

  void add(std::shared_ptr<MemoryAudioDevice> device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
  }
  void set_default_input(std::shared_ptr<MemoryAudioDevice> device) {
    std::lock_guard lock(mutex_);
    default_input_ = std::move(device);
  }
  void set_default_output(std::shared_ptr<MemoryAudioDevice> device) {
    std::lock_guard lock(mutex_);
    default_output_ = std::move(device);
  }
  void fail_enumeration(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    enumeration_error_ = std::move(description);
  }
  // Building a stream blocks until release_builds() (a sound server that never answers).
  void hang_builds() {
    std::lock_guard lock(mutex_);
    hang_ = true;
  }
  void release_builds() {
    {
      std::lock_guard lock(mutex_);
      hang_ = false;
    }
    cv_.notify_all();
  }

  AudioResult<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
    std::lock_guard lock(mutex_);
    if (enumeration_error_) return std::unexpected(*enumeration_error_);
    // Copies the list into base-class pointers. The copy is taken under the lock, so later add
    // calls do not change it.
    return std::vector<std::shared_ptr<AudioDevice>>(devices_.begin(), devices_.end());
  }
  std::shared_ptr<AudioDevice> default_input_device() override {
    std::lock_guard lock(mutex_);
    return default_input_;
  }
  std::shared_ptr<AudioDevice> default_output_device() override {
    std::lock_guard lock(mutex_);
    return default_output_;
  }

  // Blocks while builds hang, and build_error is checked only after the wait. The device's
  // direction is not checked, and the stream uses the requested config rather than the device's.
  // The Stream constructor does the counting.
  AudioResult<std::unique_ptr<AudioStream>> build_input_stream(
      const AudioDevice& device, const StreamConfig& config, AudioDataCallback on_data,
      AudioErrorCallback on_error) override {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !hang_; });
    }
    // A reference dynamic_cast throws std::bad_cast for a device of any other type.
    const auto& dev = dynamic_cast<const MemoryAudioDevice&>(device);
    if (dev.build_error) return std::unexpected(*dev.build_error);
    auto stream =
        std::make_unique<Stream>(*this, dev, config, std::move(on_data), std::move(on_error));
    return stream;
  }

  // Waits until every started stream has delivered all its samples.
  bool wait_until_played(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return playing_ == 0; });
  }
  // Waits until no stream exists (each one built was destroyed again).
  bool wait_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return open_ == 0; });
  }
  // Waits until `count` streams have been built in all.
  bool wait_until_built(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return built_ >= count; });
  }
  // Streams started so far.
  int started_streams() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Streams that exist now (built and not yet destroyed).
  int open_streams() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  // The configuration of the last stream built.
  std::optional<StreamConfig> last_config() const {
    std::lock_guard lock(mutex_);
    return last_config_;
  }

 private:
  // Plays a copy of the device script on its own thread, which start launches. Destroying the
  // stream stops and joins that thread.
  class Stream final : public AudioStream {
   public:
    Stream(MemoryAudioCapture& owner, const MemoryAudioDevice& device, StreamConfig config,
           AudioDataCallback on_data, AudioErrorCallback on_error)
        : owner_(owner),
          config_(config),
          samples_(device.samples),
          block_frames_(std::max<std::size_t>(1, device.block_frames)),
          real_time_(device.real_time),
          start_error_(device.start_error),
          fail_after_(device.fail_after),
          stream_error_(device.stream_error),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {
      {
        // The counters change under the owner's lock and the notify comes after it, so
        // wait_until_built and wait_until_closed wake up.
        std::lock_guard lock(owner_.mutex_);
        ++owner_.open_;
        ++owner_.built_;
        owner_.last_config_ = config;
      }
      owner_.cv_.notify_all();
    }
    ~Stream() override {
      // play checks stop_ only between blocks, so the join waits at most for the current block and
      // its pacing sleep. open_ drops only after the join, so wait_until_closed never returns
      // while the thread still runs.
      stop_ = true;
      if (thread_.joinable()) thread_.join();
      {
        std::lock_guard lock(owner_.mutex_);
        --owner_.open_;
      }
      owner_.cv_.notify_all();
    }

    AudioResult<void> start() override {
      // A scripted start failure returns before anything is counted or any thread is launched.
      if (start_error_) return std::unexpected(*start_error_);
      {
        std::lock_guard lock(owner_.mutex_);
        ++owner_.playing_;
        ++owner_.started_;
      }
      thread_ = std::thread([this] { play(); });
      return {};
    }

   private:
    // Delivers blocks of block_frames frames. With 480 frames, 2 channels and 1000 samples that
    // gives a block of 960 samples, then one of 40. An injected error, a stop request or an empty
    // sample array all end the loop, and playing_ is decremented in every case.
    void play() {
      // A channel count of 0 is treated as 1, which keeps blocks from being empty and gives the
      // pacing a nonzero divisor.
      const std::size_t channels = std::max<std::size_t>(1, config_.channels);
      const std::size_t width = sample_format_size(config_.format);
      std::vector<std::byte> block;
      std::size_t delivered = 0;
      auto next = std::chrono::steady_clock::now();
      for (std::size_t at = 0; at < samples_.size() && !stop_;) {
        // The check comes before a block is built, so exactly *fail_after_ blocks arrive, then
        // on_error is called once and playback ends.
        if (fail_after_ && delivered == *fail_after_) {
          on_error_(stream_error_);
          break;
        }
        const std::size_t n = std::min(block_frames_ * channels, samples_.size() - at);
        // The buffer is reused and zero-filled, so any format that encode leaves unhandled is
        // delivered as zero bytes.
        block.assign(n * width, std::byte{0});
        for (std::size_t i = 0; i < n; ++i) encode(samples_[at + i], block.data() + i * width);
        on_data_(block);
        at += n;
        ++delivered;
        if (real_time_) {
          // next keeps adding from the start time, so sleep overshoot does not pile up over many
          // blocks. At 480 frames and 48000 Hz, each step is 1000000 * 480 / 48000 = 10000 µs.
          next += std::chrono::microseconds(1'000'000 * (n / channels) / config_.sample_rate);
          std::this_thread::sleep_until(next);
        }
      }
      {
        std::lock_guard lock(owner_.mutex_);
        --owner_.playing_;
      }
      owner_.cv_.notify_all();
    }

    // Values go outside [-1, 1] are clamped for the integer formats, and every format is written
    // in native byte order.
    void encode(float x, std::byte* out) const {
      const float c = std::clamp(x, -1.0f, 1.0f);
      if (config_.format == SampleFormat::I16) {
        // Scales by 32767, so 1.0 becomes 32767 and -1.0 becomes -32767.
        const auto v = static_cast<std::int16_t>(std::lround(c * 32767.0f));
        std::memcpy(out, &v, 2);
      } else if (config_.format == SampleFormat::U16) {
        // Shifts by 32768, so -1.0 becomes 0, 0.0 becomes 32768, and 1.0 gives 65536, which is
        // clamped to 65535.
        const auto v =
            static_cast<std::uint16_t>(std::clamp(std::lround(c * 32768.0f) + 32768L, 0L, 65535L));
        std::memcpy(out, &v, 2);
      } else if (config_.format == SampleFormat::F32) {
        // Writes the original unclamped value.
        std::memcpy(out, &x, 4);
      }
    }

    MemoryAudioCapture& owner_;
    StreamConfig config_;
    std::vector<float> samples_;
    std::size_t block_frames_;
    bool real_time_;
    std::optional<std::string> start_error_;
    std::optional<std::size_t> fail_after_;
    std::string stream_error_;
    AudioDataCallback on_data_;
    AudioErrorCallback on_error_;
    // Atomic because the destroying thread sets it while the playback thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<MemoryAudioDevice>> devices_;
  std::shared_ptr<MemoryAudioDevice> default_input_;
  std::shared_ptr<MemoryAudioDevice> default_output_;
  std::optional<std::string> enumeration_error_;
  bool hang_ = false;
  // Streams built and not yet destroyed.
  int open_ = 0;
  // Streams started whose playback thread has not yet finished.
  int playing_ = 0;
  int built_ = 0;    // streams built so far
  int started_ = 0;  // streams started so far
  std::optional<StreamConfig> last_config_;
};

}  // namespace sorv_lib::platform
