/*
 * Builds complete WAV and FLAC file images in memory and reads FLAC back. encode_wav fills a
 * 44-byte little-endian header, writes the samples and then patches the two length fields.
 * encode_flac drives libFLAC's stream encoder into a MemorySink, whose write, seek and tell
 * callbacks stand in for a file, and feeds it the samples widened to 32 bits, 4096 at a time.
 * decode_flac feeds a MemorySource's bytes to the stream decoder, which collects the samples and
 * aborts on any frame that is not mono, 16-bit and at the expected rate. unique_ptr deleters free
 * the libFLAC handles on every return path.
 */
#include "audio/encode.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

namespace sorv_lib::encode {

namespace {

// Little-endian, low byte first; the caller keeps at + 1 inside out.
void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v & 0xff);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  // E.g. 16 is written as 10 00 00 00.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

void put_tag(std::vector<std::uint8_t>& out, std::size_t at, const char* tag) {
  // Copies exactly four bytes, with no terminator.
  std::memcpy(out.data() + at, tag, 4);
}

// The bytes the encoder writes, with the seek and tell it needs to go back and fill in the
// stream header's sample count and MD5 once the samples are through.
struct MemorySink {
  std::vector<std::uint8_t> bytes;
  std::size_t position = 0;

  static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte data[],
                                              size_t length, uint32_t, uint32_t, void* self) {
    auto& sink = *static_cast<MemorySink*>(self);
    const std::size_t end = sink.position + length;
    // A write after a seek back overwrites in place; the vector only grows when a write runs past
    // its end.
    if (end > sink.bytes.size()) sink.bytes.resize(end);
    std::memcpy(sink.bytes.data() + sink.position, data, length);
    sink.position = end;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  static FLAC__StreamEncoderSeekStatus seek(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                            void* self) {
    auto& sink = *static_cast<MemorySink*>(self);
    // Seeking past the bytes written so far is refused.
    if (offset > sink.bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    sink.position = static_cast<std::size_t>(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamEncoderTellStatus tell(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                            void* self) {
    *offset = static_cast<const MemorySink*>(self)->position;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }
};

struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};

// Client and I/O errors come from the sink's callbacks and are reported as "flac write"; every
// other state is reported as "flac encode". Both messages carry libFLAC's resolved state text.
AppError encoder_error(const FLAC__StreamEncoder* encoder) {
  const auto state = FLAC__stream_encoder_get_state(encoder);
  const char* text = FLAC__stream_encoder_get_resolved_state_string(encoder);
  if (state == FLAC__STREAM_ENCODER_CLIENT_ERROR || state == FLAC__STREAM_ENCODER_IO_ERROR) {
    return AppError::audio(std::string("flac write: ") + text);
  }
  return AppError::audio(std::string("flac encode: ") + text);
}

// The decoder's input and output: the file's bytes, read in order, and the samples.
struct MemorySource {
  // A view of the caller's buffer, which must outlive decoding.
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  std::uint32_t sample_rate = 0;
  std::vector<std::int16_t> samples;
  bool failed = false;

  static FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                            size_t* length, void* self) {
    auto& source = *static_cast<MemorySource*>(self);
    // at never exceeds the size, so the subtraction cannot wrap; n == 0 tells the decoder the
    // stream has ended.
    const std::size_t n = std::min(*length, source.bytes.size() - source.at);
    *length = n;
    if (n == 0) return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    std::memcpy(buffer, source.bytes.data() + source.at, n);
    source.at += n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  static FLAC__bool eof(const FLAC__StreamDecoder*, void* self) {
    const auto& source = *static_cast<const MemorySource*>(self);
    return source.at >= source.bytes.size();
  }
  static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                              const FLAC__int32* const channels[], void* self) {
    auto& source = *static_cast<MemorySource*>(self);
    // Checked frame by frame, so a file that changes format partway is also rejected.
    if (frame->header.channels != 1 || frame->header.bits_per_sample != 16 ||
        frame->header.sample_rate != source.sample_rate) {
      source.failed = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    for (unsigned i = 0; i < frame->header.blocksize; ++i) {
      // The decoder hands over 16-bit samples as 32-bit values, so the narrowing keeps them exact.
      source.samples.push_back(static_cast<std::int16_t>(channels[0][i]));
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self) {
    // Only flags the error; decode_flac reports it once the decoder has stopped.
    static_cast<MemorySource*>(self)->failed = true;
  }
};

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

}  // namespace

Result<std::vector<std::uint8_t>> encode_wav(std::span<const std::int16_t> samples,
                                             std::uint32_t sample_rate) {
  constexpr std::size_t kHeader = 44;
  // A rate of 0 would also divide by zero in the block-align field below.
  if (sample_rate == 0) return fail(AppError::audio("wav writer: the sample rate is 0"));
  // byte_rate is rate × 2 and must fit in 32 bits.
  if (sample_rate > std::numeric_limits<std::uint32_t>::max() / 2) {
    return fail(AppError::audio("wav writer: the sample rate is too high"));
  }
  // The RIFF size, 36 + 2 × samples, must fit in 32 bits, so at most 2147483629 samples.
  if (samples.size() > (std::numeric_limits<std::uint32_t>::max() - 36) / 2) {
    return fail(AppError::audio("wav finalize: too many samples for a WAV file"));
  }

  // Zero-filled; every header field is then written at its fixed offset.
  std::vector<std::uint8_t> out(kHeader + 2 * samples.size());
  put_tag(out, 0, "RIFF");
  put_tag(out, 8, "WAVE");
  put_tag(out, 12, "fmt ");
  // fmt chunk of 16 bytes, format 1.
  put_u32(out, 16, 16);
  put_u16(out, 20, 1);  // PCM
  put_u16(out, 22, 1);  // channels
  put_u32(out, 24, sample_rate);
  const std::uint32_t byte_rate = sample_rate * 2;
  put_u32(out, 28, byte_rate);
  // Block align: 2 bytes per mono 16-bit frame.
  put_u16(out, 32, static_cast<std::uint16_t>(byte_rate / sample_rate));
  put_u16(out, 34, 16);
  put_tag(out, 36, "data");

  std::size_t at = kHeader;
  for (std::int16_t s : samples) {
    put_u16(out, at, static_cast<std::uint16_t>(s));
    at += 2;
  }

  const auto data_length = static_cast<std::uint32_t>(2 * samples.size());
  // The RIFF size counts everything after its own 8-byte chunk header.
  put_u32(out, 4, 36 + data_length);
  put_u32(out, 40, data_length);
  return out;
}

Result<std::vector<std::uint8_t>> encode_flac(std::span<const std::int16_t> samples,
                                              std::uint32_t sample_rate) {
  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder(FLAC__stream_encoder_new());
  if (!encoder) return fail(AppError::audio("flac encode: out of memory"));
  auto* e = encoder.get();

  // Fixed blocks of 4096; linear prediction up to order 10 with 15-bit coefficients over a
  // Tukey(0.4) window; everything else as the encoder's defaults.
  bool ok = FLAC__stream_encoder_set_channels(e, 1) &&
            FLAC__stream_encoder_set_bits_per_sample(e, 16) &&
            FLAC__stream_encoder_set_sample_rate(e, sample_rate) &&
            FLAC__stream_encoder_set_blocksize(e, kFlacBlockSize) &&
            FLAC__stream_encoder_set_max_lpc_order(e, 10) &&
            FLAC__stream_encoder_set_qlp_coeff_precision(e, 15) &&
            FLAC__stream_encoder_set_apodization(e, "tukey(0.4)") &&
            FLAC__stream_encoder_set_total_samples_estimate(e, samples.size());
  // The && chain stops at the first setter that refuses; the encoder's state then says why.
  if (!ok) return fail(encoder_error(e));

  MemorySink sink;
  // Room for about one byte per sample plus 1024; write grows the vector past that.
  sink.bytes.reserve(samples.size() + 1024);
  // With seek and tell given, finish can go back and rewrite the stream header. No metadata
  // callback is given.
  const auto init = FLAC__stream_encoder_init_stream(e, &MemorySink::write, &MemorySink::seek,
                                                     &MemorySink::tell, nullptr, &sink);
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    // Only ENCODER_ERROR leaves detail in the encoder's state; other statuses are named from
    // libFLAC's status string table.
    if (init == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR) return fail(encoder_error(e));
    return fail(
        AppError::audio(std::string("flac encode: ") + FLAC__StreamEncoderInitStatusString[init]));
  }

  // Widened to 32-bit a block at a time.
  std::vector<FLAC__int32> wide(kFlacBlockSize);
  // The last block may be short, e.g. 10000 samples go in as 4096, 4096 and 1808.
  for (std::size_t at = 0; at < samples.size(); at += kFlacBlockSize) {
    const std::size_t n = std::min<std::size_t>(kFlacBlockSize, samples.size() - at);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, wide.begin());
    // With a single channel, interleaved order is plain sample order, and n counts samples per
    // channel.
    if (!FLAC__stream_encoder_process_interleaved(e, wide.data(), static_cast<uint32_t>(n))) {
      return fail(encoder_error(e));
    }
  }
  // finish flushes the last frame and fills in the header; only after it are sink.bytes the
  // complete file.
  if (!FLAC__stream_encoder_finish(e)) return fail(encoder_error(e));
  return std::move(sink.bytes);
}

Result<std::vector<std::int16_t>> decode_flac(std::span<const std::uint8_t> bytes,
                                              std::uint32_t sample_rate) {
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> decoder(FLAC__stream_decoder_new());
  if (!decoder) return fail(AppError::audio("flac decode: out of memory"));
  auto* d = decoder.get();
  // MD5 checking has to be set before init.
  FLAC__stream_decoder_set_md5_checking(d, true);
  MemorySource source{bytes};
  source.sample_rate = sample_rate;
  // Seek, tell, length and metadata callbacks are null, so the decoder reads forward only.
  if (FLAC__stream_decoder_init_stream(d, &MemorySource::read, nullptr, nullptr, nullptr,
                                       &MemorySource::eof, &MemorySource::write, nullptr,
                                       &MemorySource::error,
                                       &source) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return fail(AppError::audio("flac decode: the decoder could not start"));
  }
  // finish runs even after a failed read, so the decoder is always finished before it is freed.
  const bool read = FLAC__stream_decoder_process_until_end_of_stream(d);
  const bool md5_ok = FLAC__stream_decoder_finish(d);  // false on an MD5 mismatch
  // A format or damage failure is reported ahead of a checksum mismatch.
  if (!read || source.failed) {
    return fail(AppError::audio("flac decode: not a mono 16-bit file of this rate, or damaged"));
  }
  if (!md5_ok) return fail(AppError::audio("flac decode: the samples fail their checksum"));
  return std::move(source.samples);
}

}  // namespace sorv_lib::encode
