// Takes kept on disk until their text is in the history, so no dictation is lost to a network
// failure, a refusing service or a crash: each take is written to "unsent/" in the data folder
// (folder 0700, files 0600, each file synced) before its first upload, and removed once its row
// is written. A kept take is two files with the same stem: the FLAC audio
// ("take-{UTC time}-{id}.flac") and, written after it, its record ("...json": the account and
// the mode it was spoken under, when it was spoken, the transcript once one came back, a
// refusal). Audio without a record (a crash between the two writes, or a take kept by an older
// version) stays for the user and is counted, never sent; a record without audio (a removal
// cut short after the audio went) is never listed.
//
// TakeSpool is stateless apart from its folder; any thread; every call does blocking file work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ground/error.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "settings/settings.h"

namespace sorv_lib {

// How a take was transcribed: through the backend relay, or with the user's own keys.
enum class TakeMode { Relay, OwnKeys };
const char* take_mode_name(TakeMode mode);  // "relay", "own_keys"
// The mode the take's settings select: a backend address means the relay.
TakeMode take_mode_of(const Settings& settings);

struct KeptTranscript {
  std::string raw;
  std::string polished;
  std::string language;
  bool operator==(const KeptTranscript&) const = default;
};

// One kept take as its record describes it.
struct KeptTake {
  std::string id;                      // 32 lower-case hex digits, unique
  std::filesystem::path audio;         // the FLAC file
  std::filesystem::path record;        // the JSON record
  std::optional<std::string> account;  // the active user key when it was spoken
  TakeMode mode = TakeMode::Relay;
  std::int64_t spoken_at_ms = 0;             // Unix milliseconds at the end of the recording
  std::int64_t duration_ms = 0;              // the recorded duration
  std::int64_t speech_ms = 0;                // speech in the kept samples
  std::optional<KeptTranscript> transcript;  // the answer, once it came back
  std::optional<std::string> refused;        // why the service refused it for good
};

// What a look at the folder found.
struct SpoolContents {
  std::vector<KeptTake> takes;  // oldest first
  std::size_t unreadable = 0;   // audio files with no usable record: kept, never sent
};

// A random take id: 32 lower-case hex digits.
std::string new_take_id();

class TakeSpool {
 public:
  TakeSpool(std::shared_ptr<platform::FileSystem> files, std::filesystem::path data_dir);

  const std::filesystem::path& folder() const { return folder_; }

  // Writes the take's samples (16 kHz mono) and then its record, each synced; the take as
  // kept. `take` names the id, account, mode, times; its paths are filled in.
  Result<KeptTake> keep(std::span<const std::int16_t> samples, KeptTake take);
  // Rewrites the record with the transcript (or the refusal) now in `take`.
  Result<void> update(const KeptTake& take);
  // Removes the audio first, then the record.
  Result<void> remove(const KeptTake& take);
  // The kept takes, oldest first.
  SpoolContents list() const;
  // The take's samples, read back from its audio file.
  Result<std::vector<std::int16_t>> samples(const KeptTake& take) const;

 private:
  std::shared_ptr<platform::FileSystem> files_;
  std::filesystem::path folder_;
};

// A failed upload's status that no retry can change: a 4xx other than 401, 408 and 429.
bool refused_for_good(long status);

// The error of a failed transcription with the note that its recording is kept, in the UI
// language ("en", "es", "fr", "de", "pt" or "ja"). MissingKey and Blocked keep their own text.
AppError with_kept_note(const AppError& error, const std::filesystem::path& kept,
                        const std::string& language);

// "N dictations recovered: they are in your history", in the UI language.
std::string recovered_notice(std::size_t count, const std::string& language);
// A kept take the service refused for good, with the service's reason and where it is kept.
std::string refused_notice(const std::string& reason, const std::filesystem::path& kept,
                           const std::string& language);
// Dictations kept in the folder that cannot be sent again (no record, or refused before).
std::string stranded_notice(std::size_t count, const std::filesystem::path& folder,
                            const std::string& language);

}  // namespace sorv_lib
