/*
 * Keeps dictations on disk in data_dir/unsent so a failed or interrupted take can be sent later.
 * While a take records, LiveTakeFile runs a writer thread that appends the capture buffer's new
 * samples as 16-bit PCM next to a JSON record marked as recording. finish then writes the final
 * record, the encoded FLAC or WAV, and removes the raw file, in that order. list regroups the
 * folder by file stem into takes, stray audio, leftovers and interrupted temp writes, oldest
 * first, and trim_to_bounds removes the oldest entries past the age or size bound. The file also
 * holds the localized notice texts for these outcomes.
 */
#include "dictation/take_spool.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "audio/encode.h"
#include "audio/vad.h"
#include "ground/untrusted_json.h"

namespace sorv_lib {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::ordered_json;

// The largest kept file read back: ten minutes of raw or WAV samples is about 19 MB.
constexpr std::uint64_t kKeptFileCap = 64ull * 1024 * 1024;
// The sample rate passed when decoding FLAC audio read back from the folder.
constexpr std::uint32_t kRate = 16000;

// Second precision in UTC with the milliseconds dropped, shaped like YYYYMMDDTHHMMSSZ, so file
// names sort by start time.
std::string utc_stamp(std::int64_t unix_ms) {
  const std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Exactly 32 lowercase hex digits, the shape new_take_id produces. Anything else is rejected by
// read_record, finish and keep.
bool is_take_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_encoded_audio(const fs::path& file) {
  return file.extension() == ".flac" || file.extension() == ".wav";
}

// The take's three files, named after its start and its id.
void name_files(KeptTake& take, const fs::path& folder) {
  // The stem is "take-<stamp>-<id>". The encoded audio path is derived from the record path in
  // finish.
  const std::string stem = fmt::format("take-{}-{}", utc_stamp(take.started_at_ms), take.id);
  take.record = folder / (stem + ".json");
  take.raw = folder / (stem + ".pcm");
}

// A record written while recording holds only the identity, mode, start and device. A finished
// record adds the times, plus the transcript and the refusal when they are present. A missing
// account is written as JSON null.
json record_of(const KeptTake& take, bool recording) {
  json out = json::object();
  out["id"] = take.id;
  out["account"] = take.account ? json(*take.account) : json(nullptr);
  out["mode"] = take_mode_name(take.mode);
  out["started_at_ms"] = take.started_at_ms;
  out["device"] = take.device;
  if (recording) {
    out["recording"] = true;
    return out;
  }
  out["spoken_at_ms"] = take.spoken_at_ms;
  out["duration_ms"] = take.duration_ms;
  out["speech_ms"] = take.speech_ms;
  if (take.transcript) {
    out["transcript"] = {{"raw", take.transcript->raw},
                         {"polished", take.transcript->polished},
                         {"language", take.transcript->language}};
  }
  if (take.refused) out["refused"] = *take.refused;
  return out;
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  // A member of the wrong type counts as absent.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> int_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The take a record describes; none when it is damaged or names another take. A record of a
// take still recording has no times of its end; one written by an older version has no start.
std::optional<KeptTake> read_record(platform::FileSystem& files, const fs::path& record) {
  auto bytes = files.read_file(record);
  if (!bytes) return std::nullopt;
  auto parsed = parse_untrusted_json(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& r = *parsed;
  KeptTake take;
  auto id = text_member(r, "id");
  auto mode = text_member(r, "mode");
  // Every record needs a well-formed id and a mode; without them the take is dropped from the
  // list.
  if (!id || !is_take_id(*id) || !mode) return std::nullopt;
  // The id must appear in the file's own stem, so a record copied under another take's name is
  // rejected.
  if (record.stem().string().find(*id) == std::string::npos) return std::nullopt;
  take.id = *id;
  if (*mode == "relay") {
    take.mode = TakeMode::Relay;
  } else if (*mode == "own_keys") {
    take.mode = TakeMode::OwnKeys;
  } else {
    return std::nullopt;
  }
  auto account = r.find("account");
  // The account member must be present, either null (nobody signed in) or a string.
  if (account == r.end() || !(account->is_null() || account->is_string())) return std::nullopt;
  if (account->is_string()) take.account = account->get<std::string>();
  take.device = text_member(r, "device").value_or("");
  auto recording = r.find("recording");
  // A take still recording takes its start as its spoken time and is marked unfinished; its
  // duration and speech stay at their defaults.
  if (recording != r.end() && recording->is_boolean() && recording->get<bool>()) {
    auto started = int_member(r, "started_at_ms");
    if (!started) return std::nullopt;
    take.started_at_ms = *started;
    take.spoken_at_ms = *started;
    take.unfinished = true;
  } else {
    auto spoken = int_member(r, "spoken_at_ms");
    auto duration = int_member(r, "duration_ms");
    auto speech = int_member(r, "speech_ms");
    if (!spoken || !duration || !speech) return std::nullopt;
    take.spoken_at_ms = *spoken;
    take.duration_ms = *duration;
    take.speech_ms = *speech;
    // Without a start, it is derived from the end. For example, spoken_at_ms 10000 with
    // duration_ms 3000 gives 7000.
    take.started_at_ms = int_member(r, "started_at_ms").value_or(*spoken - *duration);
  }
  if (auto t = r.find("transcript"); t != r.end()) {
    // A transcript that is present but malformed rejects the whole record, not just the
    // transcript.
    if (!t->is_object()) return std::nullopt;
    auto raw = text_member(*t, "raw");
    auto polished = text_member(*t, "polished");
    auto language = text_member(*t, "language");
    if (!raw || !polished || !language) return std::nullopt;
    take.transcript = KeptTranscript{*raw, *polished, *language};
  }
  take.refused = text_member(r, "refused");
  take.record = record;
  return take;
}

std::int64_t modified_ms(const fs::path& file) {
  struct stat st {};
  // When stat fails, the time is 0. trim_to_bounds then sorts the file first and finds it older
  // than the age bound.
  if (::stat(file.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// 16-bit little-endian samples as they are appended to a raw file.
void append_le16(std::string& out, std::span<const std::int16_t> samples) {
  // Grows the string once and writes the low byte first. For example, sample -2 becomes 0xFFFE and
  // is written as bytes 0xFE, 0xFF.
  const std::size_t at = out.size();
  out.resize(at + 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    out[at + 2 * i] = static_cast<char>(v & 0xff);
    out[at + 2 * i + 1] = static_cast<char>(v >> 8);
  }
}

// "(en)" texts when the language has none of its own.
struct Words {
  const char* lang;
  const char* kept;       // {} the folder
  const char* recovered;  // {} the count
  const char* recovered_one;
  const char* offered;  // {} the count
  const char* offered_one;
  const char* refused;        // {0} the reason, {1} the folder
  const char* stranded;       // {0} the count, {1} the folder
  const char* dropped;        // {0} the count, {1} days, {2} megabytes
  const char* folder;         // the folder of kept takes, in words
  const char* refused_plain;  // {} the folder
  const char* unreadable;     // {} the folder
};

// The first row is English, which words_for returns for any code not listed.
constexpr Words kWords[] = {
    {"en", " — the recording was kept in {}", "{} dictations recovered: they are in your history",
     "1 dictation recovered: it is in your history",
     "{} dictations recovered: copy them below; the paste-last hotkey pastes the newest",
     "1 dictation recovered: copy it below, or paste it with the paste-last hotkey",
     "A kept dictation was refused by the service ({0}); it stays in {1}",
     "{0} kept dictations could not be sent again; they stay in {1}",
     "{0} kept dictations were deleted: they were older than {1} days, or the folder of kept "
     "dictations grew beyond {2} MB",
     "the \"unsent\" folder of Sorvanel's data folder",
     "A kept dictation was refused by the service; it stays in {}",
     "A kept dictation could not be read; it stays in {}"},
    {"es", " — la grabación se guardó en {}", "{} dictados recuperados: están en tu historial",
     "1 dictado recuperado: está en tu historial",
     "{} dictados recuperados: cópialos abajo; el atajo de pegar el último pega el más reciente",
     "1 dictado recuperado: cópialo abajo o pégalo con el atajo de pegar el último",
     "El servicio rechazó un dictado guardado ({0}); sigue en {1}",
     "{0} dictados guardados no se pudieron volver a enviar; siguen en {1}",
     "Se borraron {0} dictados guardados: tenían más de {1} días o la carpeta de dictados "
     "guardados superó {2} MB",
     "la carpeta «unsent» de la carpeta de datos de Sorvanel",
     "El servicio rechazó un dictado guardado; sigue en {}",
     "No se pudo leer un dictado guardado; sigue en {}"},
    {"fr", " — l'enregistrement a été conservé dans {}",
     "{} dictées récupérées : elles sont dans votre historique",
     "1 dictée récupérée : elle est dans votre historique",
     "{} dictées récupérées : copiez-les ci-dessous ; le raccourci « coller la dernière » colle "
     "la plus récente",
     "1 dictée récupérée : copiez-la ci-dessous ou collez-la avec le raccourci « coller la "
     "dernière »",
     "Le service a refusé une dictée conservée ({0}) ; elle reste dans {1}",
     "{0} dictées conservées n'ont pas pu être renvoyées ; elles restent dans {1}",
     "{0} dictées conservées ont été supprimées : elles avaient plus de {1} jours, ou le dossier "
     "des dictées conservées dépassait {2} Mo",
     "le dossier « unsent » du dossier de données de Sorvanel",
     "Le service a refusé une dictée conservée ; elle reste dans {}",
     "Une dictée conservée n'a pas pu être lue ; elle reste dans {}"},
    {"de", " — die Aufnahme wurde in {} aufbewahrt",
     "{} Diktate wiederhergestellt: Sie finden sie im Verlauf",
     "1 Diktat wiederhergestellt: Sie finden es im Verlauf",
     "{} Diktate wiederhergestellt: Kopieren Sie sie unten; das Kürzel „Letztes einfügen“ fügt "
     "das neueste ein",
     "1 Diktat wiederhergestellt: Kopieren Sie es unten oder fügen Sie es mit dem Kürzel "
     "„Letztes einfügen“ ein",
     "Der Dienst hat ein aufbewahrtes Diktat abgelehnt ({0}); es bleibt in {1}",
     "{0} aufbewahrte Diktate konnten nicht erneut gesendet werden; sie bleiben in {1}",
     "{0} aufbewahrte Diktate wurden gelöscht: Sie waren älter als {1} Tage, oder der Ordner der "
     "aufbewahrten Diktate war größer als {2} MB",
     "dem Ordner „unsent“ im Datenordner von Sorvanel",
     "Der Dienst hat ein aufbewahrtes Diktat abgelehnt; es bleibt in {}",
     "Ein aufbewahrtes Diktat konnte nicht gelesen werden; es bleibt in {}"},
    {"pt", " — a gravação foi guardada na {}", "{} ditados recuperados: estão no seu histórico",
     "1 ditado recuperado: está no seu histórico",
     "{} ditados recuperados: copie-os abaixo; o atalho de colar o último cola o mais recente",
     "1 ditado recuperado: copie-o abaixo ou cole-o com o atalho de colar o último",
     "O serviço recusou um ditado guardado ({0}); ele continua na {1}",
     "{0} ditados guardados não puderam ser reenviados; continuam na {1}",
     "{0} ditados guardados foram apagados: tinham mais de {1} dias ou a pasta de ditados "
     "guardados passou de {2} MB",
     "pasta “unsent” da pasta de dados do Sorvanel",
     "O serviço recusou um ditado guardado; ele continua na {}",
     "Não foi possível ler um ditado guardado; ele continua na {}"},
    {"ja", " — 録音は {} に保存されました", "{} 件のディクテーションを復元しました：履歴にあります",
     "1 件のディクテーションを復元しました：履歴にあります",
     "{} "
     "件のディクテーションを復元しました：下でコピーできます。「最後を貼り付け」ショートカットで最"
     "新のものを"
     "貼り付けます",
     "1 "
     "件のディクテーションを復元しました：下でコピーするか、「最後を貼り付け」ショートカットで貼り"
     "付けてください",
     "保存されたディクテーションがサービスに拒否されました（{0}）。{1} に残っています",
     "保存された {0} 件のディクテーションを再送信できませんでした。{1} に残っています",
     "保存された {0} 件のディクテーションを削除しました：{1} 日より古いか、保存フォルダーが {2} MB "
     "を超えました",
     "Sorvanel のデータ フォルダー内の「unsent」フォルダー",
     "保存されたディクテーションがサービスに拒否されました。{} に残っています",
     "保存されたディクテーションを読み込めませんでした。{} に残っています"},
};

// An exact code match only, so "en-US" or "ES" fall back to English.
const Words& words_for(const std::string& language) {
  for (const auto& w : kWords) {
    if (language == w.lang) return w;
  }
  return kWords[0];
}

}  // namespace

// ---- the take that records

struct LiveTakeFile::State {
  // The state is shared through a shared_ptr by LiveTakeFile and its writer thread. mutex guards
  // the flags and flushed, and write_mutex guards the file and the sample count.
  std::shared_ptr<platform::FileSystem> files;
  std::shared_ptr<dsp::SampleBuffer> buffer;
  KeptTake take;
  // The time between batches; a stop wakes the writer sooner.
  std::chrono::milliseconds interval{1000};

  std::mutex mutex;  // the flags below
  std::condition_variable wake;
  bool stop = false;
  bool flush = false;
  bool discard = false;
  bool ended = false;
  // Set under mutex before removing, so run and a late discard never both remove the files.
  bool removed = false;  // a discard's removal was done (or is being done)
  std::condition_variable ended_cv;
  // The result of the last write, valid only once ended is set.
  Result<void> flushed;

  std::mutex write_mutex;  // the file and the count
  std::unique_ptr<platform::AppendFile> file;
  // The index into the buffer's samples where the next batch starts.
  std::uint64_t written = 0;  // samples of the buffer appended and synced
  // Only the first failed write is logged, so retries every interval do not flood the log.
  bool told_failure = false;

  // The record, then the raw file it names.
  bool open_files() {
    // The record is written before the raw file, so a .pcm never exists without a record naming
    // it. If the raw file cannot be made, the record is removed again.
    if (auto made = files->create_dirs(take.record.parent_path()); !made) {
      spdlog::error("the take cannot be kept while it records: {}", fmt_app_error(made.error()));
      return false;
    }
    if (auto written_record = files->write_file_atomic(take.record, record_of(take, true).dump());
        !written_record) {
      spdlog::error("the take cannot be kept while it records: {}",
                    fmt_app_error(written_record.error()));
      return false;
    }
    auto created = files->create_append_file(take.raw);
    if (!created) {
      spdlog::error("the take cannot be kept while it records: {}", fmt_app_error(created.error()));
      (void)files->remove(take.record);
      return false;
    }
    std::lock_guard lock(write_mutex);
    file = std::move(*created);
    return true;
  }

  // What the capture added since the last batch, appended and made durable.
  Result<void> write_batch() {
    // write_mutex is held for the whole batch. The buffer lock is held only while copying, so
    // capture is not blocked during the disk sync. For example, a buffer of 48000 samples with
    // 32000 written appends 16000 samples, which is 32000 bytes.
    std::lock_guard lock(write_mutex);
    if (!file) return fail(AppError::io("the take's file is not open"));
    std::vector<float> fresh;
    {
      std::lock_guard buffer_lock(buffer->mutex);
      const std::size_t size = buffer->samples.size();
      // A buffer taken out by the stop has nothing more for this file.
      if (size <= written) return {};
      fresh.assign(buffer->samples.begin() + static_cast<std::ptrdiff_t>(written),
                   buffer->samples.end());
    }
    std::string bytes;
    append_le16(bytes, vad::to_i16(fresh));
    auto appended = file->append(bytes);
    // Sync runs only after a successful append; either failure leaves written unchanged.
    if (appended) appended = file->sync();
    if (!appended) {
      if (!told_failure) {
        told_failure = true;
        spdlog::error("writing the take while it records failed (tried again): {}",
                      fmt_app_error(appended.error()));
      }
      // written does not advance on failure, so the next batch retries the same samples along with
      // any new ones.
      return appended;
    }
    written += fresh.size();
    return {};
  }

  // Each interval writes a batch until stop. A final batch runs only when a flush was requested.
  // Then the file is closed, a pending discard removes the files, and ended is set and broadcast.
  void run() {
    pthread_setname_np(pthread_self(), "sorv-spool");
    const bool open = open_files();
    std::unique_lock lock(mutex);
    while (open && !stop) {
      // The predicate lets a stop told during the wait end it at once, without waiting out the
      // interval.
      wake.wait_for(lock, interval, [&] { return stop; });
      if (stop) break;
      // The flag lock is released during disk I/O, so tell never waits on a write.
      lock.unlock();
      (void)write_batch();
      lock.lock();
    }
    const bool wanted_flush = flush;
    lock.unlock();
    // If the files were never opened, callers of flush_and_stop get an I/O error.
    Result<void> result =
        open ? Result<void>()
             : Result<void>(fail(AppError::io("the take's file could not be made")));
    if (open && wanted_flush) result = write_batch();
    {
      std::lock_guard write_lock(write_mutex);
      file.reset();
    }
    lock.lock();
    flushed = result;
    // A discard told before the end is done here; one told later by the caller.
    while (discard && !removed) {
      removed = true;
      lock.unlock();
      remove_files();
      lock.lock();
    }
    // ended is set only after the file is closed and a discard is handled, so waiters see the
    // final state.
    ended = true;
    ended_cv.notify_all();
  }

  void remove_files() {
    (void)files->remove(take.raw);
    (void)files->remove(take.record);
  }

  // The flags only accumulate, so a flush or discard told once cannot be withdrawn. A discard told
  // after the writer ended removes the files on the caller's thread.
  void tell(bool with_flush, bool with_discard) {
    bool remove_now = false;
    {
      std::lock_guard lock(mutex);
      stop = true;
      flush = flush || with_flush;
      discard = discard || with_discard;
      // For example, discard() after flush_and_stop() finds ended true and removed false, so the
      // removal is done here.
      remove_now = with_discard && ended && !removed;
      if (remove_now) removed = true;
      wake.notify_all();
    }
    if (remove_now) remove_files();
  }
};

LiveTakeFile::LiveTakeFile(std::shared_ptr<State> state) : state_(std::move(state)) {
  // If the thread cannot start, the state is marked stopped and ended, so every later wait returns
  // at once.
  try {
    writer_ = std::thread([state = state_] { state->run(); });
  } catch (const std::system_error& e) {
    spdlog::error("the take cannot be kept while it records: {}", e.what());
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->ended = true;
  }
}

LiveTakeFile::~LiveTakeFile() {
  stop();
  // A writer left running would go on logging and touching the folder while its owners, or
  // the whole process, are taken down. Once told, it ends within one batch.
  if (writer_.joinable()) writer_.join();
}

const KeptTake& LiveTakeFile::take() const {
  return state_->take;
}

void LiveTakeFile::stop() {
  state_->tell(false, false);
}

// Blocks until the writer thread has ended and returns the final write's result.
Result<void> LiveTakeFile::flush_and_stop() {
  state_->tell(true, false);
  std::unique_lock lock(state_->mutex);
  state_->ended_cv.wait(lock, [&] { return state_->ended; });
  return state_->flushed;
}

// Does not wait: the removal happens in run, or here in tell if the writer has already ended.
void LiveTakeFile::discard() {
  state_->tell(false, true);
}

// Waits on the same condition as flush_and_stop but asks for no flush.
void LiveTakeFile::wait_stopped() const {
  std::unique_lock lock(state_->mutex);
  state_->ended_cv.wait(lock, [&] { return state_->ended; });
}

std::uint64_t LiveTakeFile::samples_written() const {
  std::lock_guard lock(state_->write_mutex);
  return state_->written;
}

// ---- the folder

std::string new_take_id() {
  // Four 32-bit draws, each as eight zero-padded hex digits, make the 32-character id is_take_id
  // accepts.
  std::random_device device;
  std::string id;
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  return id;
}

TakeSpool::TakeSpool(std::shared_ptr<platform::FileSystem> files, fs::path data_dir)
    : files_(std::move(files)), folder_(std::move(data_dir) / "unsent") {}

// Marks the take unfinished with its start as its spoken time. Constructing LiveTakeFile starts
// the writer, which writes the first record. The caller ends it with stop, flush_and_stop or
// discard.
std::shared_ptr<LiveTakeFile> TakeSpool::begin(KeptTake take,
                                               std::shared_ptr<dsp::SampleBuffer> buffer,
                                               std::chrono::milliseconds interval) {
  name_files(take, folder_);
  take.unfinished = true;
  take.spoken_at_ms = take.started_at_ms;
  auto state = std::make_shared<LiveTakeFile::State>();
  state->files = files_;
  state->buffer = std::move(buffer);
  state->take = std::move(take);
  state->interval = interval;
  return std::make_shared<LiveTakeFile>(std::move(state));
}

// Names the files again from the same start and id, so the stem matches the one used while
// recording. The audio takes the record path with the encoding's extension. Then comes the record,
// then the audio, then the raw file is removed.
Result<KeptTake> TakeSpool::finish(KeptTake take, const EncodedAudio& audio) {
  if (!is_take_id(take.id)) return fail(AppError::other("a kept take needs a take id"));
  if (!audio.bytes) return fail(AppError::audio("no audio to keep"));
  if (auto made = files_->create_dirs(folder_); !made) return fail(made.error());
  name_files(take, folder_);
  take.audio = take.record;
  take.audio.replace_extension(audio.extension);
  take.unfinished = false;
  // The record first: a record that says the take is finished while its audio is missing
  // leaves the raw samples to finish it from.
  if (auto written = update(take); !written) return fail(written.error());
  const auto& bytes = *audio.bytes;
  if (auto written = files_->write_file_atomic(
          take.audio, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      !written) {
    // If the audio write fails and no raw file exists, the record that calls the take finished is
    // removed, because nothing would remain to finish it from.
    if (!files_->exists(take.raw)) (void)files_->remove(take.record);
    return fail(written.error());
  }
  // A raw file that cannot be removed beside finished audio is listed as a leftover and removed by
  // the resend batch.
  if (auto gone = files_->remove(take.raw); !gone) {
    spdlog::warn("the raw samples of take {} stay until the next start: {}", take.id,
                 fmt_app_error(gone.error()));
  }
  // Only the encoded audio's size. list counts the size of every file of the take.
  take.bytes = bytes.size();
  return take;
}

// Encodes the samples for the take's mode, then follows the same path as a finished recording.
Result<KeptTake> TakeSpool::keep(std::span<const std::int16_t> samples, KeptTake take) {
  if (!is_take_id(take.id)) return fail(AppError::other("a kept take needs a take id"));
  auto encoded = encode_take(samples, take.mode);
  if (!encoded) return fail(encoded.error());
  return finish(std::move(take), *encoded);
}

Result<void> TakeSpool::update(const KeptTake& take) {
  // Written atomically, in the recording form while the take is unfinished.
  return files_->write_file_atomic(take.record, record_of(take, take.unfinished).dump());
}

Result<void> TakeSpool::remove(const KeptTake& take) {
  // The audio first: a take half removed is a record without audio, which is never listed.
  // Audio left without its record would be counted as a dictation that could not be sent.
  if (!take.audio.empty()) {
    if (auto gone = files_->remove(take.audio); !gone) return gone;
  }
  if (!take.raw.empty()) {
    if (auto gone = files_->remove(take.raw); !gone) return gone;
  }
  return files_->remove(take.record);
}

// Reads the folder once without following subfolders. A folder that cannot be read gives empty
// contents, because ec absorbs the error.
SpoolContents TakeSpool::list() const {
  SpoolContents out;
  // Each take's files by their common stem.
  struct Files {
    std::optional<fs::path> record, raw, encoded;
  };
  std::map<std::string, Files> stems;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const fs::path& path = entry.path();
    const std::string name = path.filename().string();
    // ".take-....json.tmp-PID-N": a write the program did not live to finish.
    if (const auto temp = name.find(".tmp-"); name.starts_with(".take-") && temp != name.npos) {
      out.interrupted.push_back(name.substr(1, temp - 1));
      continue;
    }
    if (!entry.is_regular_file(ec) || !name.starts_with("take-")) continue;
    Files& f = stems[path.stem().string()];
    if (path.extension() == ".json") {
      f.record = path;
    } else if (path.extension() == ".pcm") {
      f.raw = path;
    } else if (is_encoded_audio(path) && (!f.encoded || path.extension() == ".flac")) {
      f.encoded = path;
    }
  }
  auto size_of = [&](const std::optional<fs::path>& p) -> std::uint64_t {
    return p ? files_->info(*p).size : 0;
  };
  auto stray = [&](const std::optional<fs::path>& p) {
    if (!p) return;
    out.strays.push_back({*p, size_of(p), modified_ms(*p)});
  };
  // A take has a readable record plus finished audio or raw samples. Audio with no usable record
  // becomes a stray. A record with neither audio nor raw samples is skipped silently.
  for (const auto& [stem, f] : stems) {
    std::optional<KeptTake> take;
    if (f.record) take = read_record(*files_, *f.record);
    if (!take) {
      // No usable record: the audio is the user's, counted and never sent.
      stray(f.encoded);
      stray(f.raw);
      continue;
    }
    // The raw path is filled even when the file is absent, so remove and finish can name it.
    take->raw = f.raw.value_or(fs::path(*f.record).replace_extension(".pcm"));
    if (!take->unfinished && f.encoded) {
      take->audio = *f.encoded;
      if (f.raw) out.leftovers.push_back(*f.raw);  // the take was finished before it went
    } else if (f.raw) {
      // Still recording when the program ended, or finished without its encoded file.
      take->unfinished = true;
      take->audio.clear();
      stray(f.encoded);
    } else {
      stray(f.encoded);  // a recording's record beside encoded audio: not ours to send
      continue;          // a record without audio
    }
    // The size counts all three files, so trim_to_bounds measures the take's whole footprint.
    take->bytes = size_of(f.record) + size_of(f.raw) + size_of(f.encoded);
    out.takes.push_back(std::move(*take));
  }
  // Every stray counts as unreadable, both audio without a record and encoded files beside
  // unfinished takes.
  out.unreadable = out.strays.size();
  // The oldest spoken take comes first. Equal times are ordered by record path, so the order is
  // stable between runs.
  std::sort(out.takes.begin(), out.takes.end(), [](const KeptTake& a, const KeptTake& b) {
    return std::tie(a.spoken_at_ms, a.record) < std::tie(b.spoken_at_ms, b.record);
  });
  return out;
}

Result<EncodedAudio> TakeSpool::audio(const KeptTake& take) const {
  // Reads at most kKeptFileCap bytes. audio_of_file decides the format from the file and its
  // bytes.
  auto bytes = files_->read_file_up_to(take.audio, kKeptFileCap);
  if (!bytes) return fail(bytes.error());
  auto encoded = audio_of_file(take.audio, std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  if (!encoded) return fail(AppError::audio("a kept take's audio is neither FLAC nor WAV"));
  return std::move(*encoded);
}

Result<std::vector<float>> TakeSpool::raw_samples(const KeptTake& take) const {
  auto bytes = files_->read_file_up_to(take.raw, kKeptFileCap);
  if (!bytes) return fail(bytes.error());
  // Maps the 16-bit range onto floats. For example, bytes 0xFF 0x7F give 32767, which becomes 1.0.
  std::vector<float> out(bytes->size() / 2);  // a torn last byte is left out
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>((*bytes)[2 * i]);
    const auto hi = static_cast<std::uint8_t>((*bytes)[2 * i + 1]);
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    out[i] = static_cast<float>(v) / 32767.0f;
  }
  return out;
}

Result<std::vector<std::int16_t>> TakeSpool::samples(const KeptTake& take) const {
  auto encoded = audio(take);
  if (!encoded) return fail(encoded.error());
  const auto& bytes = *encoded->bytes;
  // FLAC is decoded at 16 kHz. Anything else is read as the WAV this folder writes.
  if (take.audio.extension() == ".flac") return encode::decode_flac(bytes, kRate);
  // The WAV images written here: a 44-byte header, then the samples.
  if (bytes.size() < 44) return fail(AppError::audio("wav read: the file is too short"));
  // An odd trailing byte after the header is left out.
  std::vector<std::int16_t> out((bytes.size() - 44) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(bytes[44 + 2 * i] | (bytes[44 + 2 * i + 1] << 8)));
  }
  return out;
}

// total counts every take, busy ones included, but only takes not in flight and strays may be
// removed. Entries go oldest first until the remainder is within both bounds. For example, with
// max_bytes 100 MB and 120 MB kept, and oldest entries of 15 MB and 10 MB, both go (105, then 95
// MB) if their ages allow.
std::size_t TakeSpool::trim_to_bounds(const SpoolContents& contents, std::int64_t now_ms,
                                      const SpoolBounds& bounds,
                                      const std::vector<std::string>& busy) {
  struct Entry {
    std::int64_t at_ms;
    std::uint64_t bytes;
    const KeptTake* take;    // or
    const StrayFile* stray;  // this
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  for (const auto& take : contents.takes) {
    total += take.bytes;
    if (std::find(busy.begin(), busy.end(), take.id) != busy.end()) continue;
    entries.push_back({take.spoken_at_ms, take.bytes, &take, nullptr});
  }
  for (const auto& stray : contents.strays) {
    total += stray.bytes;
    entries.push_back({stray.modified_ms, stray.bytes, nullptr, &stray});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.at_ms < b.at_ms; });
  const std::int64_t oldest_kept =
      now_ms - std::chrono::duration_cast<std::chrono::milliseconds>(bounds.max_age).count();
  std::size_t dropped = 0;
  for (const Entry& e : entries) {
    // The first entry that is both recent enough and within the size bound stops the loop; every
    // entry after it is newer.
    if (e.at_ms >= oldest_kept && total <= bounds.max_bytes) break;
    const Result<void> gone = e.take ? remove(*e.take) : files_->remove(e.stray->path);
    if (!gone) {
      spdlog::warn("a kept dictation over the folder's bounds could not be removed: {}",
                   fmt_app_error(gone.error()));
      // A failed removal leaves total unchanged, so later entries are still removed until the
      // bound holds.
      continue;
    }
    spdlog::info("kept dictation {} removed: older than {} days or over {} MB",
                 e.take ? e.take->id : e.stray->path.filename().string(),
                 bounds.max_age.count() / 24, bounds.max_bytes / (1024 * 1024));
    // The min keeps total from wrapping below zero if sizes changed since the listing.
    total -= std::min(total, e.bytes);
    ++dropped;
  }
  return dropped;
}

bool refused_for_good(long status) {
  // For example, 404 or 413 is final, while 401, 408, 429, redirects and 5xx leave the take to be
  // tried again.
  return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

// Appends the localized "recording was kept" note naming the folder and keeps the error's kind.
// MissingKey and Blocked errors are returned unchanged.
AppError with_kept_note(const AppError& error, const std::string& language) {
  const Words& w = words_for(language);
  const std::string text = error.text() + fmt::format(fmt::runtime(w.kept), w.folder);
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

std::string recovered_notice(std::size_t count, const std::string& language) {
  const Words& w = words_for(language);
  // A count of 1 takes the singular text; any other count, zero included, is formatted into the
  // plural.
  if (count == 1) return w.recovered_one;
  return fmt::format(fmt::runtime(w.recovered), count);
}

std::string offered_notice(std::size_t count, const std::string& language) {
  const Words& w = words_for(language);
  if (count == 1) return w.offered_one;
  return fmt::format(fmt::runtime(w.offered), count);
}

std::string refused_notice(const std::optional<std::string>& reason, const std::string& language) {
  const Words& w = words_for(language);
  // Without the service's own words, the notice names only the folder.
  if (!reason) return fmt::format(fmt::runtime(w.refused_plain), w.folder);
  return fmt::format(fmt::runtime(w.refused), *reason, w.folder);
}

std::string unreadable_notice(const std::string& language) {
  const Words& w = words_for(language);
  return fmt::format(fmt::runtime(w.unreadable), w.folder);
}

std::string stranded_notice(std::size_t count, const std::string& language) {
  const Words& w = words_for(language);
  return fmt::format(fmt::runtime(w.stranded), count, w.folder);
}

std::string dropped_notice(std::size_t count, const SpoolBounds& bounds,
                           const std::string& language) {
  // The days are max_age.count() / 24 and the megabytes are max_bytes in whole MiB, both by
  // integer division.
  return fmt::format(fmt::runtime(words_for(language).dropped), count, bounds.max_age.count() / 24,
                     bounds.max_bytes / (1024 * 1024));
}

}  // namespace sorv_lib
