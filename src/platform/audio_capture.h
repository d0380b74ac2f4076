// The audio capture layer: the sound devices of this machine and input streams on them. A
// capture device records its own input; a render device (speakers, headphones) is captured
// as what it plays (loopback). Every call may block briefly on the sound server; any thread
// may call. A stream delivers its blocks and errors on the layer's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv_lib::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
// "I16", "F32"...: how a format is named in logs and errors.
const char* sample_format_name(SampleFormat format);
// Bytes per sample of the format.
std::size_t sample_format_size(SampleFormat format);

enum class AudioDirection { Capture, Render };

// What a render device is made of, as far as the sound system tells.
enum class OutputForm { Unknown, Speakers, Headphones };

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// Layer errors are texts; these are the ones callers look for.
namespace audio_error {
inline constexpr std::string_view kDeviceGone =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamDeviceGone =
    "the device associated with the stream is no longer available";
inline constexpr std::string_view kConfigNotSupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view kInvalidArgument =
    "The requested device does not support this capability (invalid argument)";
inline constexpr std::string_view kStreamTypeNotSupported =
    "The requested stream type is not supported by the device.";
// "A backend-specific error has occurred: {description}".
std::string backend(std::string_view description);
}  // namespace audio_error

template <typename T>
using AudioResult = std::expected<T, std::string>;

// One device as seen when it was listed.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual AudioDirection direction() const = 0;
  // The user-facing name, which also identifies the device. May fail.
  virtual AudioResult<std::string> name() const = 0;
  // The configurations the device supports in its own direction (possibly none).
  virtual AudioResult<std::vector<StreamConfig>> supported_configs() const = 0;
  // The device's own format for recording from it: capture devices only.
  virtual AudioResult<StreamConfig> default_input_config() const = 0;
  // The device's own format of what it plays: render devices only.
  virtual AudioResult<StreamConfig> default_output_config() const = 0;
  // Loudspeakers (a display's too) or headphones (a headset's too): render devices only;
  // Unknown when the sound system does not say.
  virtual OutputForm output_form() const { return OutputForm::Unknown; }
};

// A built input stream. Destroying it stops the capture and the layer's thread for it.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual AudioResult<void> start() = 0;
};

// Interleaved samples in the stream's format.
using AudioDataCallback = std::function<void(std::span<const std::byte> block)>;
// The stream has stopped delivering; the text says why.
using AudioErrorCallback = std::function<void(const std::string& error)>;

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // Every device, capture and render together, in the system's order.
  virtual AudioResult<std::vector<std::shared_ptr<AudioDevice>>> devices() = 0;
  // The system's default capture device; none when there is none or it cannot be asked.
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  // The system's default render device; likewise.
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
  // An input stream on the device (what it plays, for a render device), not yet started.
  virtual AudioResult<std::unique_ptr<AudioStream>> build_input_stream(
      const AudioDevice& device, const StreamConfig& config, AudioDataCallback on_data,
      AudioErrorCallback on_error) = 0;
};

// PulseAudio (or PipeWire's PulseAudio server). `server` as in PULSE_SERVER (empty: the
// default); every connection and request waits at most `timeout` for the server.
std::shared_ptr<AudioCapture> make_pulse_audio_capture(
    std::string server = "", std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace sorv_lib::platform
