// Takes whose transcription failed are kept, so a dictation is never lost to a network or
// service failure: the encoded audio goes to "unsent/" in the data folder (folder 0700, files
// 0600), the newest 20 of them are kept. Any thread; blocking file work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "ground/error.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace sorv_lib {

inline constexpr std::size_t kUnsentKept = 20;

// Writes the samples (16 kHz mono) as FLAC (WAV when FLAC encoding fails) to
// "{data_dir}/unsent/take-{UTC time}-{n}.flac" and removes the oldest files past the newest
// `keep`. The path written.
Result<std::filesystem::path> keep_unsent_take(platform::FileSystem& files,
                                               const std::filesystem::path& data_dir,
                                               std::span<const std::int16_t> samples,
                                               platform::WallTime now, std::uint64_t take,
                                               std::size_t keep = kUnsentKept);

// The error of a failed transcription with the note that its recording was kept (in the UI
// language: "en", "es", "fr", "de", "pt" or "ja"). MissingKey and Blocked keep their own text.
AppError with_kept_note(const AppError& error, const std::filesystem::path& kept,
                        const std::string& language);

}  // namespace sorv_lib
