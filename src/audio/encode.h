// File images of a take for upload: FLAC (relay, meeting segments, kept takes) and WAV (own-key
// services and the fallback when FLAC fails). Mono signed 16-bit in, the complete file as bytes
// out; and a kept take's FLAC read back. Nothing touches the disk. Safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ground/error.h"

namespace sorv_lib::encode {

inline constexpr unsigned kFlacBlockSize = 4096;

// RIFF/WAVE PCM, 1 channel, 16 bits. Fails with "wav ..." messages (a rate of 0, a take too
// long for the 32-bit length fields).
Result<std::vector<std::uint8_t>> encode_wav(std::span<const std::int16_t> samples,
                                             std::uint32_t sample_rate);

// FLAC, 1 channel, 16 bits, fixed blocks of 4096 samples; the stream header carries the
// sample count and the MD5 of the samples. Fails with "flac encode: ..." or "flac write: ...".
Result<std::vector<std::uint8_t>> encode_flac(std::span<const std::int16_t> samples,
                                              std::uint32_t sample_rate);

// The samples of a mono 16-bit FLAC file at `sample_rate` (as encode_flac writes them), its
// MD5 checked. Fails with "flac decode: ..." for anything else or a damaged file.
Result<std::vector<std::int16_t>> decode_flac(std::span<const std::uint8_t> bytes,
                                              std::uint32_t sample_rate);

}  // namespace sorv_lib::encode
