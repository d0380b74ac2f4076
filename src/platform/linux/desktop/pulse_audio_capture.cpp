// The audio capture layer on PulseAudio (also served by PipeWire). Capture devices are the
// sources that are not monitors, named by their description; render devices are the sinks,
// captured through their monitor source. One connection to the sound server, with its own
// event-loop thread, serves every query and stream: it opens on first use and stays, so a take
// does not pay for a new connection and thread before its first sample (a connection records
// nothing: no source is open between takes); when it breaks, the next use opens a new one. The
// loop thread runs the streams' callbacks. Each connection and request waits at most the
// configured timeout for the server.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/audio_capture.h"

namespace sorv_lib::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string timeout_text(std::chrono::milliseconds timeout) {
  return fmt::format("the sound server did not answer within {} ms (device not available)",
                     timeout.count());
}

// A connection to the sound server with its own event-loop thread. Members are used with the
// loop locked, except where said.
class PulseConnection {
 public:
  static AudioResult<std::unique_ptr<PulseConnection>> open(const std::string& server,
                                                            std::chrono::milliseconds timeout) {
    std::unique_ptr<PulseConnection> c(new PulseConnection(timeout));
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return std::unexpected(audio_error::backend("cannot create the event loop"));
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Sorvanel");
    if (!c->context_) return std::unexpected(audio_error::backend("cannot create a context"));
    pa_context_set_state_callback(c->context_, &PulseConnection::signal_context, c->loop_);
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
      return std::unexpected(audio_error::backend("cannot start the event loop"));
    }
    c->started_ = true;

    Lock lock(*c);
    if (pa_context_connect(c->context_, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      return std::unexpected(c->connect_error());
    }
    const bool answered = c->wait([&] {
      const auto state = pa_context_get_state(c->context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!answered) return std::unexpected(timeout_text(timeout));
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) {
      return std::unexpected(c->connect_error());
    }
    return c;
  }

  ~PulseConnection() {
    if (context_) {
      if (started_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }

  // Holds the loop's lock (not from inside a callback).
  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Waits until `done` holds or the timeout passes (from now); false on timeout. Callbacks
  // that change what `done` looks at signal the loop.
  template <typename Done>
  bool wait(Done done) {
    const auto deadline = SteadyClock::now() + timeout_;
    while (!done()) {
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return false;
      const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
      pa_time_event* timer =
          pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(usec),
                                &PulseConnection::signal_timer, loop_);
      pa_threaded_mainloop_wait(loop_);
      if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    }
    return true;
  }

  // Runs a request to its end; false when it timed out or was cancelled.
  bool run(pa_operation* op) { return run_all({op}); }

  // Runs requests side by side (one round trip for all); false when any failed to start,
  // timed out or was cancelled.
  bool run_all(std::initializer_list<pa_operation*> ops) {
    bool started = true;
    for (pa_operation* op : ops) {
      if (op) {
        pa_operation_set_state_callback(op, &PulseConnection::signal_operation, loop_);
      } else {
        started = false;
      }
    }
    const bool finished = wait([&] {
      return std::none_of(ops.begin(), ops.end(), [](pa_operation* op) {
        return op && pa_operation_get_state(op) == PA_OPERATION_RUNNING;
      });
    });
    bool done = started && finished;
    for (pa_operation* op : ops) {
      if (!op) continue;
      if (!finished) pa_operation_cancel(op);
      done = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
      pa_operation_set_state_callback(op, nullptr, nullptr);
      pa_operation_unref(op);
    }
    return done;
  }

  // True while the connection to the server is up (loop locked).
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

 private:
  explicit PulseConnection(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::string connect_error() const {
    return fmt::format("cannot connect to the sound server: {} (device not available)",
                       error_text());
  }

  static void signal_context(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  static void signal_operation(pa_operation*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }
  static void signal_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

// The layer's view of PulseAudio's sample formats: 16-bit stays 16-bit, every other format is
// delivered as float by the server's converter (lossless for 8, 24 and 32-bit input).
StreamConfig config_of(const pa_sample_spec& spec) {
  StreamConfig c;
  c.channels = spec.channels;
  c.sample_rate = spec.rate;
  c.format = (spec.format == PA_SAMPLE_S16LE || spec.format == PA_SAMPLE_S16BE) ? SampleFormat::I16
                                                                                : SampleFormat::F32;
  return c;
}

class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(AudioDirection direction, std::string record_from,
              std::optional<std::string> description, pa_sample_spec spec,
              OutputForm form = OutputForm::Unknown)
      : direction_(direction),
        record_from_(std::move(record_from)),
        description_(std::move(description)),
        spec_(spec),
        form_(form) {}

  AudioDirection direction() const override { return direction_; }
  AudioResult<std::string> name() const override {
    if (!description_) return std::unexpected(audio_error::backend("the device has no name"));
    return *description_;
  }
  AudioResult<std::vector<StreamConfig>> supported_configs() const override {
    if (!pa_sample_spec_valid(&spec_)) return std::vector<StreamConfig>{};
    return std::vector<StreamConfig>{config_of(spec_)};
  }
  AudioResult<StreamConfig> default_input_config() const override {
    if (direction_ != AudioDirection::Capture) {
      return std::unexpected(std::string(audio_error::kStreamTypeNotSupported));
    }
    return default_config();
  }
  AudioResult<StreamConfig> default_output_config() const override {
    if (direction_ != AudioDirection::Render) {
      return std::unexpected(std::string(audio_error::kStreamTypeNotSupported));
    }
    return default_config();
  }

  OutputForm output_form() const override { return form_; }

  // The source a stream records: the device itself, or a sink's monitor.
  const std::string& record_from() const { return record_from_; }

 private:
  AudioResult<StreamConfig> default_config() const {
    if (!pa_sample_spec_valid(&spec_)) {
      return std::unexpected(std::string(audio_error::kConfigNotSupported));
    }
    return config_of(spec_);
  }

  AudioDirection direction_;
  std::string record_from_;
  std::optional<std::string> description_;
  pa_sample_spec spec_;
  OutputForm form_;
};

// A sink's form: its "device.form_factor" property, else the type of its active port.
// Loudspeakers, a television or a display (HDMI) count as speakers; headphones and headsets
// as headphones.
OutputForm sink_form(const pa_sink_info& info) {
  if (const char* factor =
          info.proplist ? pa_proplist_gets(info.proplist, "device.form_factor") : nullptr) {
    const std::string_view f = factor;
    if (f == "speaker" || f == "tv") return OutputForm::Speakers;
    if (f == "headphone" || f == "headset") return OutputForm::Headphones;
  }
  if (info.active_port) {
    switch (info.active_port->type) {
      case PA_DEVICE_PORT_TYPE_SPEAKER:
      case PA_DEVICE_PORT_TYPE_TV:
      case PA_DEVICE_PORT_TYPE_HDMI:
        return OutputForm::Speakers;
      case PA_DEVICE_PORT_TYPE_HEADPHONES:
      case PA_DEVICE_PORT_TYPE_HEADSET:
        return OutputForm::Headphones;
      default:
        break;
    }
  }
  return OutputForm::Unknown;
}

// What the server reports in one go: sources, sinks and the defaults.
struct Snapshot {
  std::vector<std::shared_ptr<PulseDevice>> inputs;   // non-monitor sources
  std::vector<std::shared_ptr<PulseDevice>> outputs;  // sinks
  std::vector<std::string> input_ids;                 // source names, parallel to inputs
  std::vector<std::string> output_ids;                // sink names, parallel to outputs
  std::string default_source;
  std::string default_sink;
  bool failed = false;
};

std::optional<std::string> text_or_none(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

AudioResult<Snapshot> take_snapshot(PulseConnection& c) {
  PulseConnection::Lock lock(c);
  Snapshot snap;

  const auto on_server = [](pa_context*, const pa_server_info* info, void* self) {
    auto& s = *static_cast<Snapshot*>(self);
    if (!info) return;
    s.default_source = info->default_source_name ? info->default_source_name : "";
    s.default_sink = info->default_sink_name ? info->default_sink_name : "";
  };
  const auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* self) {
    auto& s = *static_cast<Snapshot*>(self);
    if (eol < 0) s.failed = true;
    if (eol != 0 || !info) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    s.inputs.push_back(std::make_shared<PulseDevice>(
        AudioDirection::Capture, info->name, text_or_none(info->description), info->sample_spec));
    s.input_ids.push_back(info->name);
  };
  const auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto& s = *static_cast<Snapshot*>(self);
    if (eol < 0) s.failed = true;
    if (eol != 0 || !info) return;
    s.outputs.push_back(std::make_shared<PulseDevice>(
        AudioDirection::Render, info->monitor_source_name ? info->monitor_source_name : "",
        text_or_none(info->description), info->sample_spec, sink_form(*info)));
    s.output_ids.push_back(info->name);
  };

  const bool ok = c.run_all({pa_context_get_server_info(c.context(), on_server, &snap),
                             pa_context_get_source_info_list(c.context(), on_source, &snap),
                             pa_context_get_sink_info_list(c.context(), on_sink, &snap)});
  if (!ok) {
    if (c.ready()) return std::unexpected(timeout_text(c.timeout()));
    return std::unexpected(c.error_text());
  }
  if (snap.failed) return std::unexpected(c.error_text());
  return snap;
}

std::string stream_error_text(int error) {
  switch (error) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return std::string(audio_error::kDeviceGone);
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_INVALID:
      return std::string(audio_error::kConfigNotSupported);
    default:
      return audio_error::backend(pa_strerror(error));
  }
}

pa_sample_format_t pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      return PA_SAMPLE_INVALID;
  }
}

class PulseStream final : public AudioStream {
 public:
  static AudioResult<std::unique_ptr<AudioStream>> build(
      std::shared_ptr<PulseConnection> connection, const PulseDevice& device,
      const StreamConfig& config, AudioDataCallback on_data, AudioErrorCallback on_error) {
    pa_sample_spec spec{pulse_format(config.format), config.sample_rate,
                        static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return std::unexpected(std::string(audio_error::kConfigNotSupported));
    }
    const auto timeout = connection->timeout();
    std::unique_ptr<PulseStream> s(
        new PulseStream(std::move(connection), std::move(on_data), std::move(on_error)));
    auto& c = *s->connection_;
    PulseConnection::Lock lock(c);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    s->stream_ = pa_stream_new(c.context(), "Sorvanel capture", &spec, &map);
    if (!s->stream_) return std::unexpected(stream_error_text(pa_context_errno(c.context())));
    pa_stream_set_state_callback(s->stream_, &PulseStream::on_state, s.get());
    pa_stream_set_read_callback(s->stream_, &PulseStream::on_read, s.get());

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));  // 10 ms blocks
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(s->stream_, device.record_from().c_str(), &attr, flags) < 0) {
      return std::unexpected(stream_error_text(pa_context_errno(c.context())));
    }
    const bool answered = c.wait([&] {
      const auto state = pa_stream_get_state(s->stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!answered) return std::unexpected(audio_error::backend(timeout_text(timeout)));
    if (pa_stream_get_state(s->stream_) != PA_STREAM_READY) {
      return std::unexpected(stream_error_text(pa_context_errno(c.context())));
    }
    s->ready_ = true;
    return std::unique_ptr<AudioStream>(std::move(s));
  }

  ~PulseStream() override {
    if (!stream_) return;
    PulseConnection::Lock lock(*connection_);
    closing_ = true;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  AudioResult<void> start() override {
    auto& c = *connection_;
    PulseConnection::Lock lock(c);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(std::string(audio_error::kStreamDeviceGone));
    }
    int success = 0;
    const auto on_done = [](pa_stream*, int ok, void* result) { *static_cast<int*>(result) = ok; };
    if (!c.run(pa_stream_cork(stream_, 0, on_done, &success)) || !success) {
      return std::unexpected(std::string(audio_error::kStreamDeviceGone));
    }
    return {};
  }

 private:
  PulseStream(std::shared_ptr<PulseConnection> connection, AudioDataCallback on_data,
              AudioErrorCallback on_error)
      : connection_(std::move(connection)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  // Loop thread, lock held.
  static void on_state(pa_stream* stream, void* self) {
    auto& s = *static_cast<PulseStream*>(self);
    pa_threaded_mainloop_signal(s.connection_->loop(), 0);
    const auto state = pa_stream_get_state(stream);
    if (!s.ready_ || s.closing_ || PA_STREAM_IS_GOOD(state) || s.error_reported_) return;
    // The source went away (unplugged, unloaded) or the server did: the stream ends here and
    // is never moved to another device.
    s.error_reported_ = true;
    if (s.on_error_) s.on_error_(std::string(audio_error::kDeviceGone));
  }

  static void on_read(pa_stream* stream, size_t, void* self) {
    auto& s = *static_cast<PulseStream*>(self);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data) is skipped.
      if (data && s.on_data_) {
        s.on_data_(std::span<const std::byte>(static_cast<const std::byte*>(data), bytes));
      }
      pa_stream_drop(stream);
    }
  }

  std::shared_ptr<PulseConnection> connection_;  // shared with the capture layer
  pa_stream* stream_ = nullptr;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  bool ready_ = false;
  bool closing_ = false;
  bool error_reported_ = false;
};

class PulseAudioCapture final : public AudioCapture {
 public:
  PulseAudioCapture(std::string server, std::chrono::milliseconds timeout)
      : server_(std::move(server)), timeout_(timeout) {}

  AudioResult<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
    auto snap = snapshot();
    if (!snap) return std::unexpected(snap.error());
    std::vector<std::shared_ptr<AudioDevice>> all(snap->inputs.begin(), snap->inputs.end());
    all.insert(all.end(), snap->outputs.begin(), snap->outputs.end());
    return all;
  }

  std::shared_ptr<AudioDevice> default_input_device() override {
    auto snap = snapshot();
    if (!snap) return nullptr;
    for (std::size_t i = 0; i < snap->inputs.size(); ++i) {
      if (snap->input_ids[i] == snap->default_source) return snap->inputs[i];
    }
    return nullptr;  // none, or the default source is a monitor
  }

  std::shared_ptr<AudioDevice> default_output_device() override {
    auto snap = snapshot();
    if (!snap) return nullptr;
    for (std::size_t i = 0; i < snap->outputs.size(); ++i) {
      if (snap->output_ids[i] == snap->default_sink) return snap->outputs[i];
    }
    return nullptr;
  }

  AudioResult<std::unique_ptr<AudioStream>> build_input_stream(
      const AudioDevice& device, const StreamConfig& config, AudioDataCallback on_data,
      AudioErrorCallback on_error) override {
    const auto* pulse_device = dynamic_cast<const PulseDevice*>(&device);
    if (!pulse_device) return std::unexpected(std::string(audio_error::kInvalidArgument));
    return on_connection([&](std::shared_ptr<PulseConnection> c) {
      return PulseStream::build(std::move(c), *pulse_device, config, on_data, on_error);
    });
  }

 private:
  AudioResult<Snapshot> snapshot() {
    return on_connection([](std::shared_ptr<PulseConnection> c) { return take_snapshot(*c); });
  }

  // Runs `work` on the live connection; when it fails because that connection broke meanwhile
  // (the server dropped it before its loop noticed), once more on a new one.
  template <typename Work>
  auto on_connection(Work work) -> decltype(work(std::shared_ptr<PulseConnection>())) {
    for (int attempt = 0;; ++attempt) {
      auto c = connection();
      if (!c) return std::unexpected(c.error());
      auto result = work(*c);
      if (result || attempt > 0) return result;
      PulseConnection::Lock loop(**c);
      if ((*c)->ready()) return result;
    }
  }

  // The live connection, opened now when there is none or the last one broke (the server went
  // away); streams of a broken one keep it until they end.
  AudioResult<std::shared_ptr<PulseConnection>> connection() {
    std::lock_guard lock(mutex_);
    if (connection_) {
      PulseConnection::Lock loop(*connection_);
      if (connection_->ready()) return connection_;
    }
    auto opened = PulseConnection::open(server_, timeout_);
    if (!opened) return std::unexpected(opened.error());
    connection_ = std::move(*opened);
    return connection_;
  }

  std::string server_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;  // guards connection_
  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace

std::shared_ptr<AudioCapture> make_pulse_audio_capture(std::string server,
                                                       std::chrono::milliseconds timeout) {
  return std::make_shared<PulseAudioCapture>(std::move(server), timeout);
}

}  // namespace sorv_lib::platform
