/*
 * Runs each capture on its own thread: start_recorder spawns audio_thread with a StartRecord; that
 * thread picks a device, opens and starts the stream, answers through a start channel, then waits
 * on a stop channel before dropping the stream. The stream's data callback turns each block into
 * floats, downmixes it and hands it to dsp::process_block, which fills the SampleBuffer shared
 * with the Recorder; stop_recorder and normalize_segment swap it out and convert it to 16 bits.
 * The caller waits at most start_timeout for the answer; a thread that has not answered is
 * detached and ends on its own once it finds the stop channel closed. DeviceLoss carries a stream
 * error to the owner once.
 */
#include "audio/audio.h"

#include <pthread.h>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "audio/mic_check.h"
#include "ground/text.h"
#include "net/telemetry.h"

namespace sorv_lib::audio {

using platform::AudioDevice;
using platform::SampleFormat;
using platform::StreamConfig;
namespace audio_error = platform::audio_error;

// `sent` comes from send, `closed` from close (on drop or reassignment); the capture thread waits
// for either, so dropping the sender without sending also ends the capture.
struct StopSender::Channel {
  std::mutex mutex;
  std::condition_variable cv;
  bool sent = false;
  bool closed = false;
};

namespace {

MonoTime now() {
  return std::chrono::steady_clock::now();
}

// The capture thread's telemetry in the desktop process: the process-wide client.
TelemetrySink process_telemetry() {
  return [](const std::string& name, nlohmann::ordered_json properties) {
    // The completion callback ignores whether the event was delivered.
    telemetry_capture(name, std::move(properties), [](bool) {});
  };
}

// The capture thread's start report: the device's rate and name, or why it did not open.
// A chosen microphone that was missing travels here too, so that a thread whose start was
// given up can never hand its value to a later start.
struct StartReport {
  std::uint32_t sample_rate = 0;
  std::string device_name;
  std::optional<std::string> missing_mic;
};

// `report` is set by send; `sender_gone` by the sender's destructor, which runs after a send too,
// so the waiter looks at `report` first and treats gone-without-report as a closed channel.
struct StartChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<StartReport>> report;
  bool sender_gone = false;
};

// The thread's end of the start channel; dropping it without a report closes the channel.
class StartSender {
 public:
  explicit StartSender(std::shared_ptr<StartChannel> channel) : channel_(std::move(channel)) {}
  StartSender(StartSender&&) noexcept = default;
  ~StartSender() {
    // A moved-from sender has no channel and signals nothing.
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->sender_gone = true;
    }
    channel_->cv.notify_all();
  }
  void send(Result<StartReport> report) {
    {
      std::lock_guard lock(channel_->mutex);
      channel_->report = std::move(report);
    }
    channel_->cv.notify_all();
  }

 private:
  std::shared_ptr<StartChannel> channel_;
};

// What the capture thread is started with.
struct StartRecord {
  std::shared_ptr<platform::AppHandle> app;
  std::shared_ptr<platform::AudioCapture> capture;
  TelemetrySink telemetry;
  StartSender start;
  std::shared_ptr<StopSender::Channel> stop;
  std::optional<std::string> device_id;
  std::shared_ptr<dsp::SampleBuffer> buffer;
  // Capture the render device's output instead of a microphone.
  bool loopback = false;
  // Passed to dsp::process_block; start_recorder sets it to !loopback.
  bool level = false;
  std::optional<std::string> missing_mic;  // set while choosing the device
  std::shared_ptr<DeviceLoss> loss;
};

// Owned by the stream's data callback; runs on the layer's stream thread only.
struct CaptureContext {
  std::shared_ptr<platform::AppHandle> app;
  std::shared_ptr<dsp::LevelMeter> meter;
  std::shared_ptr<dsp::Resampler> resampler;
  std::shared_ptr<dsp::SampleBuffer> buffer;
  std::uint16_t channels = 1;
  bool level = false;
  SampleFormat format = SampleFormat::F32;
  std::vector<float> scratch;  // the block as floats, reused
  bool told_non_finite = false;

  void on_block(std::span<const std::byte> bytes) {
    // n counts samples over all channels; bytes left over past a whole sample are dropped.
    const std::size_t width = platform::sample_format_size(format);
    const std::size_t n = bytes.size() / width;
    scratch.resize(n);
    const std::byte* p = bytes.data();
    switch (format) {
      case SampleFormat::I16:
        for (std::size_t i = 0; i < n; ++i) {
          std::int16_t x;
          std::memcpy(&x, p + 2 * i, 2);
          // Dividing by 32767 maps -32768 slightly below -1.0.
          scratch[i] = static_cast<float>(x) / 32767.0f;
        }
        break;
      case SampleFormat::U16:
        for (std::size_t i = 0; i < n; ++i) {
          std::uint16_t x;
          std::memcpy(&x, p + 2 * i, 2);
          // Unsigned samples are centred on 32768: 0 becomes -1.0, 65535 about 0.99997.
          scratch[i] = static_cast<float>(static_cast<int>(x) - 32768) * (1.0f / 32768.0f);
        }
        break;
      default:
        // Only F32 reaches here, since open_stream rejects other formats before this context is
        // made; its width is that of a float.
        std::memcpy(scratch.data(), p, n * sizeof(float));
        // Float devices can deliver NaN or infinity; they must not reach the filters.
        if (dsp::replace_non_finite(scratch) > 0 && !told_non_finite) {
          told_non_finite = true;
          spdlog::warn("audio: the device delivered samples that are not numbers; kept as silence");
        }
        break;
    }
    const auto mono = dsp::downmix(scratch, channels);
    // Each block is stamped with the time it arrived on the stream thread.
    dsp::process_block(mono, app.get(), *meter, *resampler, *buffer, level, now());
  }
};

bool stop_closed(StopSender::Channel& stop) {
  std::lock_guard lock(stop.mutex);
  return stop.closed;
}

void send_telemetry(const StartRecord& record, const std::string& event,
                    nlohmann::ordered_json properties) {
  if (record.telemetry) record.telemetry(event, std::move(properties));
}

std::string name_or(const AudioDevice& device, std::string fallback) {
  auto name = device.name();
  return name ? *name : fallback;
}

// The first usable device of the direction whose name is byte-equal to `id`; null when none.
platform::AudioResult<std::shared_ptr<AudioDevice>> find_by_name(
    platform::AudioCapture& capture, const std::string& id, bool (*usable)(const AudioDevice&)) {
  auto all = capture.devices();
  if (!all) return std::unexpected(audio_error::backend(all.error()));
  for (const auto& device : *all) {
    if (!usable(*device)) continue;
    auto name = device->name();
    if (name && *name == id) return device;
  }
  return nullptr;
}

platform::AudioResult<std::shared_ptr<AudioDevice>> choose_input(StartRecord& record) {
  auto& capture = *record.capture;
  if (record.device_id) {
    const std::string& id = *record.device_id;
    auto chosen = find_by_name(capture, id, device_has_input_config);
    // Errors and found devices go back as they are; only a miss falls back, reported by the id's
    // hash and category rather than its name.
    if (!chosen || *chosen) return chosen;
    spdlog::warn("audio: chosen mic '{}' not found; falling back to system default", id);
    nlohmann::ordered_json props;
    props["chosen_hash"] = mic_check::device_hash(id);
    props["chosen_category"] = mic_check::device_category(id);
    send_telemetry(record, "dictation.mic_missing", std::move(props));
    // Kept on this thread's record so it reaches only this start's report.
    record.missing_mic = id;
  }
  // Without a default, the first listed device with an input config is used; a failed listing
  // falls through to the error.
  if (auto device = capture.default_input_device()) return device;

  if (auto all = capture.devices()) {
    for (const auto& device : *all) {
      if (!device_has_input_config(*device)) continue;
      const std::string name = name_or(*device, "");
      spdlog::warn("audio: no default input device; using '{}'", name);
      nlohmann::ordered_json props;
      props["used_category"] = mic_check::device_category(name);
      send_telemetry(record, "heal.mic_no_default", std::move(props));
      return device;
    }
  }
  return std::unexpected(std::string("no default input device"));
}

// Unlike input, a missing chosen output sends no telemetry, sets no missing_mic and has no listing
// fallback.
platform::AudioResult<std::shared_ptr<AudioDevice>> choose_output(const StartRecord& record) {
  auto& capture = *record.capture;
  if (record.device_id) {
    auto chosen = find_by_name(capture, *record.device_id, device_has_output_config);
    if (!chosen || *chosen) return chosen;
    spdlog::warn("audio: chosen output '{}' not found; falling back to system default",
                 *record.device_id);
  }
  if (auto device = capture.default_output_device()) return device;
  return std::unexpected(std::string("no default output device"));
}

// Opens and starts the stream; on success it is returned running.
platform::AudioResult<std::pair<std::unique_ptr<platform::AudioStream>, StartReport>> open_stream(
    StartRecord& record) {
  auto device = record.loopback ? choose_output(record) : choose_input(record);
  if (!device) return std::unexpected(device.error());

  auto config =
      record.loopback ? (*device)->default_output_config() : (*device)->default_input_config();
  if (!config) {
    return std::unexpected(record.loopback ? "loopback config: " + config.error() : config.error());
  }
  // A rate or channel count of 0 would leave the resampler without a step.
  if (config->sample_rate == 0 || config->channels == 0) {
    return std::unexpected(std::string(audio_error::kConfigNotSupported));
  }

  const std::string name = name_or(**device, "unknown");
  const char* format_name = platform::sample_format_name(config->format);
  spdlog::info("audio: device='{}' rate={} channels={} format={}", name, config->sample_rate,
               config->channels, format_name);

  // Made before the format check; a rejected format simply discards them.
  auto meter = std::make_shared<dsp::LevelMeter>(now());
  auto resampler = std::make_shared<dsp::Resampler>(config->sample_rate);

  if (config->format != SampleFormat::I16 && config->format != SampleFormat::U16 &&
      config->format != SampleFormat::F32) {
    return std::unexpected(fmt::format("unsupported format: {}", format_name));
  }

  auto context = std::make_shared<CaptureContext>();
  context->app = record.app;
  context->meter = meter;
  context->resampler = resampler;
  context->buffer = record.buffer;
  context->channels = config->channels;
  context->level = record.level;
  context->format = config->format;

  // The data callback owns the context through its shared pointer; the error callback shares
  // `loss` so the Recorder can watch it.
  auto stream = record.capture->build_input_stream(
      **device, *config, [context](std::span<const std::byte> block) { context->on_block(block); },
      [loss = record.loss](const std::string& error) { on_stream_error(error, loss.get()); });
  if (!stream) return std::unexpected(stream.error());
  // A start given up while the device was opening: capture nothing for nobody.
  if (stop_closed(*record.stop)) return std::unexpected(std::string("the start was given up"));
  // A stream that builds but will not start is reported as a device gone.
  if (!(*stream)->start()) return std::unexpected(std::string(audio_error::kStreamDeviceGone));
  return std::pair{std::move(*stream), StartReport{config->sample_rate, name, record.missing_mic}};
}

// Answers exactly once: on failure the error is sent and the thread ends, destroying its
// StartSender; on success the report goes out before the thread blocks on the stop channel.
void audio_thread(StartRecord record) {
  pthread_setname_np(pthread_self(), "sorv-audio");
  auto opened = open_stream(record);
  if (!opened) {
    record.start.send(fail(AppError::audio(opened.error())));
    return;
  }
  auto stream = std::move(opened->first);
  record.start.send(std::move(opened->second));

  auto& stop = *record.stop;
  {
    std::unique_lock lock(stop.mutex);
    // The predicate also covers a stop that came before the wait and spurious wakeups.
    stop.cv.wait(lock, [&] { return stop.sent || stop.closed; });
  }
  // The stream is destroyed on this thread, after the stop, which ends the data callbacks.
  stream.reset();
}

}  // namespace

// ---- the stop channel ----

StopSender::StopSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

// The sender's own channel is closed first, waking its thread, before it takes the other's.
StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StopSender::~StopSender() {
  close();
}

void StopSender::send() {
  // Does not drop the channel; the later close on drop sets `closed` as well.
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->sent = true;
  }
  channel_->cv.notify_all();
}

void StopSender::close() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->cv.notify_all();
  // Dropping the channel makes later send and close no-ops.
  channel_.reset();
}

// ---- Recorder ----

Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    // The replaced capture ends before its place is taken.
    stop.reset();
    // Blocks until the old capture thread has dropped its stream.
    if (thread.joinable()) thread.join();
    stop = std::move(other.stop);
    device_name = std::move(other.device_name);
    missing_mic = std::move(other.missing_mic);
    requested_at = other.requested_at;
    started_at = other.started_at;
    buffer = std::move(other.buffer);
    thread = std::move(other.thread);
    sample_rate = other.sample_rate;
    loss = std::move(other.loss);
  }
  return *this;
}

Recorder::~Recorder() {
  // Closing the stop channel ends the capture thread: no capture outlives its Recorder.
  stop.reset();
  if (thread.joinable()) thread.join();
}

nlohmann::ordered_json mic_entry_json(const MicEntry& entry) {
  nlohmann::ordered_json j;
  j["id"] = entry.id;
  j["name"] = entry.name;
  j["is_default"] = entry.is_default;
  return j;
}

// Steps: spawn the thread, wait for its answer, then either give up or build the Recorder; the
// local `stop` closes the channel on every early return, which is also how a detached thread
// learns to end.
Result<Recorder> start_recorder(const CaptureDeps& deps, std::optional<std::string> device_id,
                                bool loopback) {
  const MonoTime requested_at = now();
  auto buffer = std::make_shared<dsp::SampleBuffer>();
  auto start = std::make_shared<StartChannel>();
  auto stop_channel = std::make_shared<StopSender::Channel>();
  StopSender stop(stop_channel);

  auto loss = std::make_shared<DeviceLoss>();
  // Positional, so the order must match StartRecord's fields: level is !loopback and missing_mic
  // starts empty.
  StartRecord record{deps.app,  deps.capture, deps.telemetry, StartSender(start), stop_channel,
                     device_id, buffer,       loopback,       !loopback,          std::nullopt,
                     loss};
  std::thread thread;
  try {
    thread = std::thread(audio_thread, std::move(record));
  } catch (const std::system_error& e) {
    return fail(AppError::audio(
        fmt::format("spawn audio thread: {} (os error {})", e.code().message(), e.code().value())));
  }

  std::optional<Result<StartReport>> report;
  bool closed = false;
  {
    std::unique_lock lock(start->mutex);
    // false only on timeout with neither a report nor a gone sender.
    const bool answered = start->cv.wait_for(lock, deps.start_timeout,
                                             [&] { return start->report || start->sender_gone; });
    if (answered) {
      report = std::move(start->report);
      // Gone without a report: the thread ended without answering.
      closed = !report;
    }
  }
  if (!report && !closed) {
    // The thread is still opening the device, maybe for ever: it is let go. Everything it
    // touches is its own (buffer, channels, start report); once the device opens it finds the
    // stop channel closed and ends by itself.
    thread.detach();
    const auto text =
        fmt::format("device not available: the audio device did not open within {} ms",
                    deps.start_timeout.count());
    spdlog::warn("audio: {}", text);
    return fail(AppError::audio(text));
  }
  if (closed) {
    thread.join();
    return fail(AppError::audio("init recv: receiving on a closed channel"));
  }
  // The report holds the thread's error; the thread has already returned, so the join is short.
  if (!*report) {
    thread.join();
    return fail(report->error());
  }

  Recorder recorder;
  recorder.started_at = now();
  recorder.missing_mic = std::move((*report)->missing_mic);
  // Moving the sender in makes the Recorder's drop or stop the only way the capture ends.
  recorder.stop.emplace(std::move(stop));
  recorder.device_name = (*report)->device_name;
  recorder.sample_rate = (*report)->sample_rate;
  recorder.requested_at = requested_at;
  recorder.buffer = std::move(buffer);
  recorder.thread = std::move(thread);
  recorder.loss = std::move(loss);
  return recorder;
}

Result<Recorder> start_recorder(std::shared_ptr<platform::AppHandle> app,
                                std::shared_ptr<platform::AudioCapture> capture,
                                std::optional<std::string> device_id, bool loopback) {
  CaptureDeps deps;
  deps.app = std::move(app);
  deps.capture = std::move(capture);
  deps.telemetry = process_telemetry();
  // Same text as a missing default device, so classify_mic_error counts it as a missing
  // microphone.
  if (!deps.capture) return fail(AppError::audio("no default input device"));
  return start_recorder(deps, std::move(device_id), loopback);
}

void end_capture(Recorder& recorder) {
  if (recorder.stop) {
    // send then reset: the thread sees `sent`, then `closed`, and the join waits for the stream's
    // drop.
    recorder.stop->send();
    recorder.stop.reset();
  }
  if (recorder.thread.joinable()) recorder.thread.join();
}

RecordedAudio stop_recorder(Recorder& recorder) {
  end_capture(recorder);
  RecordedAudio out;
  // Counted from the stream start to after the join, not from the samples collected.
  out.duration = now() - recorder.started_at;
  // Without a buffer the result has no samples and default stats.
  if (recorder.buffer) {
    auto normalized = normalize_segment(*recorder.buffer);
    out.samples = std::move(normalized.samples);
    out.stats = normalized.stats;
  }
  return out;
}

NormalizedAudio normalize_segment(dsp::SampleBuffer& buffer) {
  std::vector<float> samples;
  {
    std::lock_guard lock(buffer.mutex);
    // The swap under the lock leaves the capture an empty vector to go on filling; normalising
    // runs outside the lock.
    samples.swap(buffer.samples);
  }
  return normalize_samples(samples);
}

NormalizedAudio normalize_samples(std::span<const float> samples) {
  NormalizedAudio out;
  // Levels are measured before the gain, and the gain is chosen from them.
  out.stats = vad::audio_stats(samples);
  out.stats.gain_db = vad::normalisation_gain_db(out.stats);
  out.samples = vad::to_i16_with_gain(samples, out.stats.gain_db);
  return out;
}

std::uint64_t recorded_duration(const Recorder& recorder) {
  if (!recorder.buffer) return 0;
  std::lock_guard lock(recorder.buffer->mutex);
  // Multiplied before dividing so parts of a second survive the integer division: at 16000 samples
  // per second, 24000 samples give 1500 ms.
  return static_cast<std::uint64_t>(recorder.buffer->samples.size()) * 1000 / dsp::kTargetRate;
}

bool device_has_input_config(const AudioDevice& device) {
  if (device.direction() != platform::AudioDirection::Capture) return false;
  auto configs = device.supported_configs();
  // A device whose configs cannot be read counts as unusable.
  return configs && !configs->empty();
}

bool device_has_output_config(const AudioDevice& device) {
  if (device.direction() != platform::AudioDirection::Render) return false;
  auto configs = device.supported_configs();
  return configs && !configs->empty();
}

std::optional<MicEntry> mic_entry_from_device(const AudioDevice& device,
                                              const std::string& default_name) {
  auto name = device.name();
  if (!name) return std::nullopt;
  // Id and name are both the device name, and the default is matched by name, so devices sharing
  // the default's name are all flagged; unnamed devices are left out.
  return MicEntry{*name, *name, *name == default_name};
}

Result<std::vector<MicEntry>> list_mics(platform::AudioCapture& capture) {
  std::string default_name;
  if (auto device = capture.default_input_device()) default_name = name_or(*device, "");
  auto all = capture.devices();
  if (!all) return fail(AppError::audio(audio_error::backend(all.error())));
  std::vector<MicEntry> entries;
  for (const auto& device : *all) {
    if (!device_has_input_config(*device)) continue;
    if (auto entry = mic_entry_from_device(*device, default_name)) entries.push_back(*entry);
  }
  return entries;
}

std::size_t count_inputs(platform::AudioCapture& capture) {
  auto all = capture.devices();
  // A failed listing is counted as no inputs.
  if (!all) return 0;
  std::size_t count = 0;
  for (const auto& device : *all) {
    if (device_has_input_config(*device)) ++count;
  }
  return count;
}

bool classify_mic_error(std::string_view message) {
  // Case-insensitive substring match: "Device Not Found" gives true. It covers the texts
  // start_recorder produces itself ("no default input device", "device not available").
  const std::string lower = ascii_lowercase(message);
  for (std::string_view needle :
       {"no default input device", "no longer available", "device not available",
        "devicenotavailable", "not found", "unplugged"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

void on_stream_error(const std::string& error, DeviceLoss* loss) {
  spdlog::error("audio stream error: {}", error);
  if (loss) loss->report(error);
}

// ---- DeviceLoss ----

void DeviceLoss::watch(std::function<void(const std::string&)> on_lost) {
  // When the loss already happened, `on_lost` runs at once on the caller's thread, outside the
  // lock; otherwise it is kept, replacing any earlier watcher.
  std::optional<std::string> already;
  {
    std::lock_guard lock(mutex_);
    if (error_) {
      already = error_;
    } else {
      on_lost_ = std::move(on_lost);
    }
  }
  if (already && on_lost) on_lost(*already);
}

void DeviceLoss::report(const std::string& error) {
  std::function<void(const std::string&)> on_lost;
  {
    std::lock_guard lock(mutex_);
    // Only the first error counts; later reports are ignored.
    if (error_) return;
    error_ = error;
    on_lost = std::move(on_lost_);
  }
  // Called outside the lock, so the callback may call error() without deadlock.
  if (on_lost) on_lost(error);
}

std::optional<std::string> DeviceLoss::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace sorv_lib::audio
