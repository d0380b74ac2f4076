// Takes kept on disk until their text is in the history (or, with nobody signed in, offered
// to the user), so no dictation is lost to a crash, a network failure or a refusing service.
// Everything lives in "unsent/" of the data folder (folder 0700, files 0600).
//
// A take is written while it records: first its record ("take-{UTC start}-{id}.json": the
// account and the mode it is spoken under, when it started, the microphone), then its raw
// samples ("....pcm": 16 kHz mono signed 16-bit little-endian, as captured, before any gain),
// appended by a thread of its own ("sorv-spool") and made durable about once a second. At the
// stop the record is rewritten for the finished take and the raw samples are replaced by the
// encoded take, the very bytes uploaded: "....flac" for the relay, "....wav" for the own-key
// services. Once the text came back it is noted in the record too.
//
// A take found with its raw samples only (the program ended while it recorded, or before its
// stop could write the encoded file) is unfinished: the next start measures, checks, cuts and
// encodes it like a stopped take. Audio without a record stays for the user and is counted,
// never sent; a record without audio is never listed.
//
// TakeSpool is stateless apart from its folder; any thread; every call does blocking file
// work. A LiveTakeFile belongs to the take that records.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/dsp.h"
#include "dictation/take_audio.h"
#include "ground/error.h"
#include "platform/file_system.h"

namespace sorv_lib {

struct KeptTranscript {
  std::string raw;
  std::string polished;
  std::string language;
  bool operator==(const KeptTranscript&) const = default;
};

// One kept take as its record describes it.
struct KeptTake {
  std::string id;                      // 32 lower-case hex digits, unique
  std::filesystem::path audio;         // the encoded audio (.flac or .wav)
  std::filesystem::path raw;           // the raw samples while it records or is unfinished
  std::filesystem::path record;        // the JSON record
  std::optional<std::string> account;  // the active user key when it was spoken
  TakeMode mode = TakeMode::Relay;
  std::int64_t started_at_ms = 0;            // Unix milliseconds at the start of the recording
  std::int64_t spoken_at_ms = 0;             // at its end (the start, while unfinished)
  std::int64_t duration_ms = 0;              // the recorded duration
  std::int64_t speech_ms = 0;                // speech in the kept samples
  std::string device;                        // the microphone (for the checks of a recovery)
  std::optional<KeptTranscript> transcript;  // the answer, once it came back
  std::optional<std::string> refused;        // why the service refused it for good
  bool unfinished = false;                   // only its raw samples are there
  std::uint64_t bytes = 0;                   // its files on disk (as listed)
};

// A file in the folder that belongs to no usable take: kept for the user, counted.
struct StrayFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::int64_t modified_ms = 0;  // Unix milliseconds
};

// What a look at the folder found.
struct SpoolContents {
  std::vector<KeptTake> takes;    // oldest first; unfinished ones included
  std::size_t unreadable = 0;     // audio files with no usable record: kept, never sent
  std::vector<StrayFile> strays;  // those files
  std::vector<std::filesystem::path> leftovers;  // raw samples of a take finished since
  // Files whose replacement a program ended in the middle of left temporary copies of.
  std::vector<std::string> interrupted;
};

// How much the folder keeps: takes older than the age, and the oldest beyond the size, go.
struct SpoolBounds {
  std::chrono::hours max_age{24 * 30};
  std::uint64_t max_bytes = 256ull * 1024 * 1024;
};

// A random take id: 32 lower-case hex digits.
std::string new_take_id();

// A take's raw samples written while it records, by a writing thread it owns. stop and discard
// return at once; flush_and_stop and wait_stopped wait for the thread, and so does the
// destructor: nothing of the take's files is touched once its LiveTakeFile is gone.
class LiveTakeFile {
 public:
  struct State;
  // Starts the writing thread; without one (none could be made) the take goes on unkept.
  explicit LiveTakeFile(std::shared_ptr<State> state);
  LiveTakeFile(const LiveTakeFile&) = delete;
  LiveTakeFile& operator=(const LiveTakeFile&) = delete;
  ~LiveTakeFile();  // stops the writing, as stop(), and waits for the thread to end

  const KeptTake& take() const;
  // No more writing: the samples since the last batch stay out (the stop keeps them in
  // memory). Returns at once.
  void stop();
  // Writes what the buffer holds beyond the last batch, makes it durable and stops; blocks.
  // For a capture that has ended (the program ends while the take records).
  Result<void> flush_and_stop();
  // Stops; the take's files are removed once the thread is done with them.
  void discard();
  // Blocks until the writing thread has ended (after stop or discard).
  void wait_stopped() const;
  // Samples durable in the raw file so far.
  std::uint64_t samples_written() const;

 private:
  std::shared_ptr<State> state_;
  std::thread writer_;
};

class TakeSpool {
 public:
  TakeSpool(std::shared_ptr<platform::FileSystem> files, std::filesystem::path data_dir);

  const std::filesystem::path& folder() const { return folder_; }

  // A take that starts recording: its record and raw file are created and `buffer` (the
  // capture's 16 kHz samples) is appended to it every `interval` by a thread of its own. The
  // files are made on that thread; a failure there is logged and the take goes on unkept.
  std::shared_ptr<LiveTakeFile> begin(KeptTake take, std::shared_ptr<dsp::SampleBuffer> buffer,
                                      std::chrono::milliseconds interval);
  // The finished take: its record is rewritten (id, account, mode, times, speech), then its
  // encoded audio written, then its raw samples removed. The take as kept.
  Result<KeptTake> finish(KeptTake take, const EncodedAudio& audio);
  // A take kept in one go: its samples (16 kHz mono) encoded for its mode, then as finish.
  Result<KeptTake> keep(std::span<const std::int16_t> samples, KeptTake take);
  // Rewrites the record with the transcript (or the refusal) now in `take`.
  Result<void> update(const KeptTake& take);
  // Removes the audio and the raw samples first, then the record.
  Result<void> remove(const KeptTake& take);
  // The kept takes, oldest first.
  SpoolContents list() const;
  // The take's encoded audio, as it is uploaded.
  Result<EncodedAudio> audio(const KeptTake& take) const;
  // An unfinished take's raw samples, as floats in -1...1.
  Result<std::vector<float>> raw_samples(const KeptTake& take) const;
  // The take's samples, read back from its encoded audio.
  Result<std::vector<std::int16_t>> samples(const KeptTake& take) const;
  // The oldest kept takes and stray files beyond the bounds, as of `now_ms`, removed; takes
  // whose id is in `busy` are left alone. How many takes and files went.
  std::size_t trim_to_bounds(const SpoolContents& contents, std::int64_t now_ms,
                             const SpoolBounds& bounds, const std::vector<std::string>& busy);

 private:
  std::shared_ptr<platform::FileSystem> files_;
  std::filesystem::path folder_;
};

// A failed upload's status that no retry can change: a 4xx other than 401, 408 and 429.
bool refused_for_good(long status);

// The error of a failed transcription with the note that its recording is kept, in the UI
// language ("en", "es", "fr", "de", "pt" or "ja"). MissingKey and Blocked keep their own text.
// Texts the user reads name the folder in words, never by its path.
AppError with_kept_note(const AppError& error, const std::string& language);

// "N dictations recovered: they are in your history", in the UI language.
std::string recovered_notice(std::size_t count, const std::string& language);
// Dictations recovered with nobody signed in: their texts are shown with the notice to copy,
// and paste-last pastes the newest.
std::string offered_notice(std::size_t count, const std::string& language);
// A kept take the service refused for good, with the service's own words when it gave some,
// and where it is kept.
std::string refused_notice(const std::optional<std::string>& reason, const std::string& language);
// A kept take whose file could not be read, and where it stays.
std::string unreadable_notice(const std::string& language);
// Dictations kept in the folder that cannot be sent again (no record, or refused before).
std::string stranded_notice(std::size_t count, const std::string& language);
// Kept dictations removed because they were too old or the folder grew too large.
std::string dropped_notice(std::size_t count, const SpoolBounds& bounds,
                           const std::string& language);

}  // namespace sorv_lib
