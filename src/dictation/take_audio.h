// A take's audio from the stopped capture to the bytes it keeps and uploads: measured and
// normalised, judged by the take (too short, a microphone notice), cut to its speech and
// encoded once for the way it is transcribed, FLAC for the relay and WAV for the own-key
// services. The bytes written for the kept take are the bytes uploaded. The stop of a live
// take and the finishing of a take found unfinished at start-up run the same steps.
//
// Pure functions over what the caller hands in; any thread (they block while they work).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/audio.h"
#include "ground/error.h"
#include "settings/settings.h"

namespace sorv_lib {

// How a take is transcribed: through the backend relay, or with the user's own keys.
enum class TakeMode { Relay, OwnKeys };
const char* take_mode_name(TakeMode mode);  // "relay", "own_keys"
// The mode the take's settings select: a backend address means the relay.
TakeMode take_mode_of(const Settings& settings);

// A take shorter than this (0.1 s at 16 kHz) is too short to be transcribed.
inline constexpr std::size_t kMinTakeSamples = 1600;

// A take's audio as a file image, shared by the kept file's write and the upload.
struct EncodedAudio {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::string_view file_name;   // "audio.flac" or "audio.wav"
  std::string_view media_type;  // "audio/flac" or "audio/wav"
  std::string_view extension;   // ".flac" or ".wav"
};
EncodedAudio flac_audio(std::vector<std::uint8_t> bytes);
EncodedAudio wav_audio(std::vector<std::uint8_t> bytes);
// The kind of a kept audio file by its extension (".flac" or ".wav"), holding `bytes`.
std::optional<EncodedAudio> audio_of_file(const std::filesystem::path& file,
                                          std::vector<std::uint8_t> bytes);

// 16 kHz samples encoded for the mode: FLAC for the relay (WAV when the FLAC encoder fails,
// which is logged), WAV for the own-key services.
Result<EncodedAudio> encode_take(std::span<const std::int16_t> samples, TakeMode mode);

// What the stop path made of a take.
struct TakeAudio {
  audio::RecordedAudio recorded;  // normalised samples, their levels, the duration
  std::size_t speech_begin = 0;   // the spoken part: [speech_begin, speech_end)
  std::size_t speech_end = 0;
  std::uint32_t speech_ms = 0;  // speech in the spoken part
  EncodedAudio upload;          // the spoken part, encoded for the mode

  std::span<const std::int16_t> spoken() const {
    return std::span(recorded.samples).subspan(speech_begin, speech_end - speech_begin);
  }
};

// Levels this low end a take with a notice, unless the words are there after all: a long
// take with one short sentence measures the quiet between the words.
bool holds_sparse_speech(const audio::RecordedAudio& recorded);

// Decides on a recording before it is cut and encoded; false ends the take there (it was too
// short, or ended with a microphone notice). It may correct the duration.
using TakeJudge = std::function<bool(audio::RecordedAudio&)>;

// The stop of a live take: the capture ends (its thread joined), then as below.
Result<std::optional<TakeAudio>> finish_take_audio(audio::Recorder& recorder, TakeMode mode,
                                                   const TakeJudge& judge);
// A recording, normalised already, judged, cut to its speech and encoded for the mode. None
// when the judge ended the take; an error when it could not be encoded.
Result<std::optional<TakeAudio>> finish_take_audio(audio::RecordedAudio recorded, TakeMode mode,
                                                   const TakeJudge& judge);

}  // namespace sorv_lib
