/*
 * Turns a finished recording into the audio a take keeps and uploads. The Recorder overload ends
 * capture, stops the recorder and passes the recording to the RecordedAudio overload. That
 * overload runs the judge, finds the speech span and encodes only the spoken samples through
 * encode_take, which picks FLAC or WAV by mode. Encoded bytes sit in one shared buffer, so every
 * copy of an EncodedAudio points at the same bytes.
 */
#include "dictation/take_audio.h"

#include <spdlog/spdlog.h>

#include "audio/encode.h"
#include "audio/vad.h"
#include "ground/step_trace.h"

namespace sorv_lib {

namespace {

// Sample rate given to both encoders; the samples passed to encode_take are taken to be at this
// rate.
constexpr std::uint32_t kRate = 16000;

// The bytes move into an immutable shared buffer. The three views point at string literals from
// the callers, so they stay valid for the life of the program.
EncodedAudio shared_audio(std::vector<std::uint8_t> bytes, std::string_view name,
                          std::string_view type, std::string_view extension) {
  return EncodedAudio{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), name,
                      type, extension};
}

}  // namespace

const char* take_mode_name(TakeMode mode) {
  // Any mode other than Relay is named "own_keys".
  return mode == TakeMode::Relay ? "relay" : "own_keys";
}

TakeMode take_mode_of(const Settings& settings) {
  // A backend address in the settings selects Relay; without one the take uses the user's own
  // keys.
  return backend_url(settings) ? TakeMode::Relay : TakeMode::OwnKeys;
}

EncodedAudio flac_audio(std::vector<std::uint8_t> bytes) {
  return shared_audio(std::move(bytes), "audio.flac", "audio/flac", ".flac");
}

EncodedAudio wav_audio(std::vector<std::uint8_t> bytes) {
  return shared_audio(std::move(bytes), "audio.wav", "audio/wav", ".wav");
}

std::optional<EncodedAudio> audio_of_file(const std::filesystem::path& file,
                                          std::vector<std::uint8_t> bytes) {
  // The extension must match exactly, so "take.FLAC" or a file with no extension yields nullopt,
  // and its bytes are dropped.
  if (file.extension() == ".flac") return flac_audio(std::move(bytes));
  if (file.extension() == ".wav") return wav_audio(std::move(bytes));
  return std::nullopt;
}

bool holds_sparse_speech(const audio::RecordedAudio& recorded) {
  // Only quiet takes are checked: at -45 dBFS this returns false at once without running the voice
  // detector.
  if (recorded.stats.active_dbfs >= -60.0f) return false;
  const std::uint32_t clear_ms = vad::clear_speech_ms(recorded.samples);
  // Too little clear speech means the quiet recording really is quiet, so the take is not treated
  // as sparse speech.
  if (clear_ms < vad::kClearSpeechMs) return false;
  spdlog::info("audio: speech level {:.1f} dBFS, but {} ms of clear speech",
               recorded.stats.active_dbfs, clear_ms);
  return true;
}

Result<EncodedAudio> encode_take(std::span<const std::int16_t> samples, TakeMode mode) {
  // The relay tries FLAC first; if FLAC fails, control falls through to WAV, so the relay can
  // still receive WAV.
  if (mode == TakeMode::Relay) {
    auto flac = encode::encode_flac(samples, kRate);
    if (flac) return flac_audio(std::move(*flac));
    spdlog::warn("flac encode failed ({}); sending wav instead", fmt_app_error(flac.error()));
  }
  auto wav = encode::encode_wav(samples, kRate);
  // Only a failed WAV encode fails the take, in either mode.
  if (!wav) return fail(wav.error());
  return wav_audio(std::move(*wav));
}

Result<std::optional<TakeAudio>> finish_take_audio(audio::Recorder& recorder, TakeMode mode,
                                                   const TakeJudge& judge) {
  trace_step("audio job runs");
  // Capture is ended before stop_recorder hands over the recording.
  audio::end_capture(recorder);
  trace_step("capture ended");
  return finish_take_audio(audio::stop_recorder(recorder), mode, judge);
}

Result<std::optional<TakeAudio>> finish_take_audio(audio::RecordedAudio recorded, TakeMode mode,
                                                   const TakeJudge& judge) {
  trace_step("normalised");
  // A judge returning false gives success with an empty optional, not an error. A missing judge
  // accepts every recording. The judge may change the recording before it is moved.
  if (judge && !judge(recorded)) return std::optional<TakeAudio>();
  trace_step("judged");
  TakeAudio out;
  // The recording is moved into out before the span is computed, so the span indices refer to the
  // samples that spoken() slices.
  out.recorded = std::move(recorded);
  const vad::SpeechSpan span = vad::speech_span(out.recorded.samples);
  out.speech_begin = span.begin;
  out.speech_end = span.end;
  out.speech_ms = span.speech_ms;
  trace_step("trimmed");
  // Only [speech_begin, speech_end) is encoded, so the upload holds the trimmed speech while
  // recorded keeps the whole take.
  auto encoded = encode_take(out.spoken(), mode);
  if (!encoded) return fail(encoded.error());
  out.upload = std::move(*encoded);
  trace_step("encoded");
  return std::optional<TakeAudio>(std::move(out));
}

}  // namespace sorv_lib
