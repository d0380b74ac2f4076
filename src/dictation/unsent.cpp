/*
 * Keeps the audio of a failed take on disk and adds its location to the error. keep_unsent_take
 * creates the unsent folder and encodes the samples as 16000 Hz FLAC, falling back to WAV. It
 * writes the file atomically under a name built from the UTC time and the take number, then lists
 * the folder and deletes the oldest takes beyond `keep`. with_kept_note appends a note with that
 * path, in the chosen language, to an error's text and rebuilds the error with the same kind.
 */
#include "dictation/unsent.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "audio/encode.h"

namespace sorv_lib {

namespace fs = std::filesystem;

namespace {

// Only names shaped like the ones keep_unsent_take writes count when pruning, so no other file in
// the folder is ever removed.
bool is_kept_take(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.starts_with("take-") && (name.ends_with(".flac") || name.ends_with(".wav"));
}

// Every field is fixed-width with a trailing Z, so the stamps sort as text in time order. The 16
// characters and the terminator fit in the 32-byte buffer.
std::string utc_stamp(platform::WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

}  // namespace

Result<fs::path> keep_unsent_take(platform::FileSystem& files, const fs::path& data_dir,
                                  std::span<const std::int16_t> samples, platform::WallTime now,
                                  std::uint64_t take, std::size_t keep) {
  const fs::path folder = data_dir / "unsent";
  if (auto made = files.create_dirs(folder); !made) return fail(made.error());
  std::string extension = "flac";
  // The call fails only when both encoders fail; the folder may then already exist, empty.
  auto bytes = encode::encode_flac(samples, 16000);
  if (!bytes) {
    extension = "wav";
    bytes = encode::encode_wav(samples, 16000);
    if (!bytes) return fail(bytes.error());
  }
  // The take number is zero-padded to six digits, so take 42 ends in "-000042". Within one UTC
  // second, names then sort by take number.
  const fs::path path =
      folder / fmt::format("take-{}-{:06}.{}", utc_stamp(now), take, extension);
  if (auto written = files.write_file_atomic(
          path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      !written) {
    return fail(written.error());
  }

  // The names sort by time: the oldest go first.
  std::vector<fs::path> kept;
  // Listing errors go into ec instead of throwing. The new file is already written, so a failed
  // listing just prunes nothing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec) && is_kept_take(entry.path())) kept.push_back(entry.path());
  }
  std::sort(kept.begin(), kept.end());
  // With keep 20 and 23 files, i runs 0 to 2 and removes the three oldest. Comparing i + keep
  // avoids unsigned underflow when fewer than keep files exist. Errors from remove are ignored.
  for (std::size_t i = 0; i + keep < kept.size(); ++i) (void)files.remove(kept[i]);
  return path;
}

// The language must match exactly; any other code gets the English note.
AppError with_kept_note(const AppError& error, const fs::path& kept, const std::string& language) {
  std::string note;
  const std::string where = kept.string();
  if (language == "es") {
    note = fmt::format(" — la grabación se guardó en {}", where);
  } else if (language == "fr") {
    note = fmt::format(" — l'enregistrement a été conservé dans {}", where);
  } else if (language == "de") {
    note = fmt::format(" — die Aufnahme wurde in {} aufbewahrt", where);
  } else if (language == "pt") {
    note = fmt::format(" — a gravação foi guardada em {}", where);
  } else if (language == "ja") {
    note = fmt::format(" — 録音は {} に保存されました", where);
  } else {
    note = fmt::format(" — the recording was kept in {}", where);
  }
  const std::string text = error.text() + note;
  // Each kind is rebuilt through its own factory with the longer text. MissingKey and Blocked fall
  // through to the original error, so a Blocked error keeps its refusal and gets no note.
  switch (error.kind()) {
    case AppError::Kind::Audio:
      return AppError::audio(text);
    case AppError::Kind::Stt:
      return AppError::stt(text);
    case AppError::Kind::Cleanup:
      return AppError::cleanup(text);
    case AppError::Kind::Inject:
      return AppError::inject(text);
    case AppError::Kind::Db:
      return AppError::db(text);
    case AppError::Kind::Keychain:
      return AppError::keychain(text);
    case AppError::Kind::Io:
      return AppError::io(text);
    case AppError::Kind::Http:
      return AppError::http(text);
    case AppError::Kind::Other:
      return AppError::other(text);
    case AppError::Kind::MissingKey:
    case AppError::Kind::Blocked:
      break;
  }
  return error;
}

}  // namespace sorv_lib
