// Recording: the capture thread "sorv-audio" with its device choice, the Recorder handle that
// owns a running capture, stopping it into 16-bit samples, and the device list for the pages.
// A Recorder belongs to one owner (the dictation slot or the meeting); start_recorder and
// stop_recorder block their caller and run on tasks or threads that may block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/dsp.h"
#include "audio/vad.h"
#include "ground/error.h"
#include "ground/locked.h"
#include "platform/app_handle.h"
#include "platform/audio_capture.h"

namespace sorv_lib {
namespace audio {

using MonoTime = std::chrono::steady_clock::time_point;

// Sends one telemetry event (name, properties).
using TelemetrySink = std::function<void(const std::string&, nlohmann::ordered_json)>;

// What a capture needs from the process.
struct CaptureDeps {
  std::shared_ptr<platform::AppHandle> app;  // "sorv:level" events
  std::shared_ptr<platform::AudioCapture> capture;
  TelemetrySink telemetry;  // may be empty
  // How long the caller waits for the device to open before giving up.
  std::chrono::milliseconds start_timeout{10'000};
};

// A one-shot channel end that wakes the capture thread when used or dropped.
class StopSender {
 public:
  struct Channel;
  explicit StopSender(std::shared_ptr<Channel> channel);
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept;
  ~StopSender();
  void send();

 private:
  void close();
  std::shared_ptr<Channel> channel_;
};

// The news that a running capture's device went away (unplugged, unloaded, the sound server
// gone): the stream then stops delivering. Reported once, from the layer's stream thread; the
// capture's owner hears of it through `watch`, on that thread or on its own when the loss came
// first, and must not block there.
class DeviceLoss {
 public:
  // `on_lost` gets the layer's error text.
  void watch(std::function<void(const std::string&)> on_lost);
  void report(const std::string& error);
  // The error text once the device is gone.
  std::optional<std::string> error() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::function<void(const std::string&)> on_lost_;
};

// A running capture. Dropping it without stop_recorder also ends the capture thread.
struct Recorder {
  Recorder() = default;
  Recorder(Recorder&&) noexcept = default;
  Recorder& operator=(Recorder&&) noexcept;
  ~Recorder();

  std::optional<StopSender> stop;          // taken by stop_recorder
  std::string device_name;                 // "unknown" when unreadable
  std::optional<std::string> missing_mic;  // the chosen id that was not found
  MonoTime requested_at{};
  MonoTime started_at{};                      // elapsed time counts from here
  std::shared_ptr<dsp::SampleBuffer> buffer;  // 16 kHz mono, shared with the stream
  std::thread thread;                         // the capture thread
  std::uint32_t sample_rate = 0;              // the device's own rate
  std::shared_ptr<DeviceLoss> loss;           // null when the capture cannot tell
};

// The slot of an owner's running capture (the dictation recorder slot): empty when none runs.
using RecorderSlot = Locked<std::optional<Recorder>>;

// A stopped recording.
struct RecordedAudio {
  std::vector<std::int16_t> samples;  // 16 kHz mono
  std::chrono::nanoseconds duration{};
  vad::AudioStats stats;
};

// One line of the device list: {"id", "name", "is_default"}.
struct MicEntry {
  std::string id;
  std::string name;
  bool is_default = false;
};
nlohmann::ordered_json mic_entry_json(const MicEntry& entry);

// Opens the device (the chosen microphone, else the default; loopback: the default render
// device's output) on a new capture thread and returns once it records.
Result<Recorder> start_recorder(const CaptureDeps& deps, std::optional<std::string> device_id,
                                bool loopback);
// The same with the process's telemetry.
Result<Recorder> start_recorder(std::shared_ptr<platform::AppHandle> app,
                                std::shared_ptr<platform::AudioCapture> capture,
                                std::optional<std::string> device_id, bool loopback);

// A capture buffer's samples taken out by a swap (the capture thread goes on filling the
// empty buffer), raised by the make-up gain and converted to 16 bits, with their levels. The
// stop of a take and each meeting segment go through it.
struct NormalizedAudio {
  std::vector<std::int16_t> samples;  // 16 kHz mono
  vad::AudioStats stats;              // levels before the gain; gain_db the gain applied
};
NormalizedAudio normalize_segment(dsp::SampleBuffer& buffer);
// The same for samples already taken out (a take read back from its file).
NormalizedAudio normalize_samples(std::span<const float> samples);

// Ends the capture (joining its thread) and leaves the samples in the buffer.
void end_capture(Recorder& recorder);

// Ends the capture (joining its thread), measures, normalises and converts to 16 bits.
RecordedAudio stop_recorder(Recorder& recorder);

// Milliseconds of audio in the buffer so far.
std::uint64_t recorded_duration(const Recorder& recorder);

// The capture devices for the pages, in system order.
Result<std::vector<MicEntry>> list_mics(platform::AudioCapture& capture);
// Usable capture devices; 0 when they cannot be listed.
std::size_t count_inputs(platform::AudioCapture& capture);
// True when an error text says the device is missing or unavailable.
bool classify_mic_error(std::string_view message);

bool device_has_input_config(const platform::AudioDevice& device);
bool device_has_output_config(const platform::AudioDevice& device);
std::optional<MicEntry> mic_entry_from_device(const platform::AudioDevice& device,
                                              const std::string& default_name);
// The stream's error callback: logs, and tells the capture's owner through `loss`.
void on_stream_error(const std::string& error, DeviceLoss* loss = nullptr);

}  // namespace audio
}  // namespace sorv_lib
