// Decodes a FLAC file held in memory with libFLAC, as a relay would: mono or the first
// channel, 16-bit samples. None when the bytes are not a sound FLAC stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sorv_test {

struct DecodedFlac {
  std::vector<std::int16_t> samples;
  unsigned sample_rate = 0;
  unsigned channels = 0;
};

std::optional<DecodedFlac> decode_flac(std::string_view bytes);

}  // namespace sorv_test
