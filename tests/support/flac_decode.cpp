/*
 * Decodes an in-memory FLAC stream with libFLAC's stream decoder into one vector of 16-bit
 * samples. The Source passed as client data carries the read position, the result and a failure
 * flag. on_read and on_eof serve bytes from the view, on_write collects each frame, and on_error
 * marks failure. decode_flac returns none on any decoder failure, MD5 mismatch, non-16-bit frame
 * or empty result.
 */
#include "support/flac_decode.h"

#include <cstring>
#include <memory>

#include <FLAC/stream_decoder.h>

namespace sorv_test {

namespace {

struct Source {
  std::string_view bytes;
  std::size_t at = 0;
  DecodedFlac out;
  bool failed = false;
};

FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                      size_t* bytes, void* user) {
  auto* s = static_cast<Source*>(user);
  // Copies at most what libFLAC asked for; once the view is used up, it reports end of stream.
  const std::size_t n = std::min(*bytes, s->bytes.size() - s->at);
  if (n == 0) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  std::memcpy(buffer, s->bytes.data() + s->at, n);
  s->at += n;
  *bytes = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__bool on_eof(const FLAC__StreamDecoder*, void* user) {
  auto* s = static_cast<Source*>(user);
  return s->at >= s->bytes.size();
}

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const channels[], void* user) {
  auto* s = static_cast<Source*>(user);
  if (frame->header.bits_per_sample != 16) {
    s->failed = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  s->out.sample_rate = frame->header.sample_rate;
  s->out.channels = frame->header.channels;
  // Only channel 0 is copied, so samples holds one value per frame whatever channels says.
  for (unsigned i = 0; i < frame->header.blocksize; ++i) {
    s->out.samples.push_back(static_cast<std::int16_t>(channels[0][i]));
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* user) {
  static_cast<Source*>(user)->failed = true;
}

}  // namespace

std::optional<DecodedFlac> decode_flac(std::string_view bytes) {
  std::unique_ptr<FLAC__StreamDecoder, decltype(&FLAC__stream_decoder_delete)> decoder(
      FLAC__stream_decoder_new(), &FLAC__stream_decoder_delete);
  if (!decoder) return std::nullopt;
  FLAC__stream_decoder_set_md5_checking(decoder.get(), true);
  Source source{bytes};
  // The seek, tell and length callbacks are null, so the stream is read straight through and never
  // seeked.
  if (FLAC__stream_decoder_init_stream(decoder.get(), on_read, nullptr, nullptr, nullptr, on_eof,
                                       on_write, nullptr, on_error,
                                       &source) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return std::nullopt;
  }
  const bool ok = FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
  const bool md5_ok = FLAC__stream_decoder_finish(decoder.get());  // false on an MD5 mismatch
  if (!ok || !md5_ok || source.failed || source.out.samples.empty()) return std::nullopt;
  return std::move(source.out);
}

}  // namespace sorv_test
