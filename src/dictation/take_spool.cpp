#include "dictation/take_spool.h"

#include <algorithm>
#include <ctime>
#include <random>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "audio/encode.h"
#include "ground/untrusted_json.h"
#include "settings/settings.h"

namespace sorv_lib {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::ordered_json;

std::string utc_stamp(std::int64_t unix_ms) {
  const std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

bool is_take_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

json record_of(const KeptTake& take) {
  json out = json::object();
  out["id"] = take.id;
  out["account"] = take.account ? json(*take.account) : json(nullptr);
  out["mode"] = take_mode_name(take.mode);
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
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> int_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The take a record describes; none when it is damaged or names another take.
std::optional<KeptTake> read_record(platform::FileSystem& files, const fs::path& record,
                                    const fs::path& audio) {
  auto bytes = files.read_file(record);
  if (!bytes) return std::nullopt;
  auto parsed = parse_untrusted_json(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& r = *parsed;
  KeptTake take;
  auto id = text_member(r, "id");
  auto mode = text_member(r, "mode");
  auto spoken = int_member(r, "spoken_at_ms");
  auto duration = int_member(r, "duration_ms");
  auto speech = int_member(r, "speech_ms");
  if (!speech || !id || !is_take_id(*id) || !mode || !spoken || !duration) return std::nullopt;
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
  if (account == r.end() || !(account->is_null() || account->is_string())) return std::nullopt;
  if (account->is_string()) take.account = account->get<std::string>();
  take.spoken_at_ms = *spoken;
  take.duration_ms = *duration;
  take.speech_ms = *speech;
  if (auto t = r.find("transcript"); t != r.end()) {
    if (!t->is_object()) return std::nullopt;
    auto raw = text_member(*t, "raw");
    auto polished = text_member(*t, "polished");
    auto language = text_member(*t, "language");
    if (!raw || !polished || !language) return std::nullopt;
    take.transcript = KeptTranscript{*raw, *polished, *language};
  }
  take.refused = text_member(r, "refused");
  take.audio = audio;
  take.record = record;
  return take;
}

// "(en)" texts when the language has none of its own.
struct Words {
  const char* lang;
  const char* kept;       // {} the path
  const char* recovered;  // {} the count
  const char* recovered_one;
  const char* refused;   // {0} the reason, {1} the path
  const char* stranded;  // {0} the count, {1} the folder
};

constexpr Words kWords[] = {
    {"en", " — the recording was kept in {}", "{} dictations recovered: they are in your history",
     "1 dictation recovered: it is in your history",
     "A kept dictation was refused by the service ({0}); it stays in {1}",
     "{0} kept dictations could not be sent again; they stay in {1}"},
    {"es", " — la grabación se guardó en {}", "{} dictados recuperados: están en tu historial",
     "1 dictado recuperado: está en tu historial",
     "El servicio rechazó un dictado guardado ({0}); sigue en {1}",
     "{0} dictados guardados no se pudieron volver a enviar; siguen en {1}"},
    {"fr", " — l'enregistrement a été conservé dans {}",
     "{} dictées récupérées : elles sont dans votre historique",
     "1 dictée récupérée : elle est dans votre historique",
     "Le service a refusé une dictée conservée ({0}) ; elle reste dans {1}",
     "{0} dictées conservées n'ont pas pu être renvoyées ; elles restent dans {1}"},
    {"de", " — die Aufnahme wurde in {} aufbewahrt",
     "{} Diktate wiederhergestellt: Sie finden sie im Verlauf",
     "1 Diktat wiederhergestellt: Sie finden es im Verlauf",
     "Der Dienst hat ein aufbewahrtes Diktat abgelehnt ({0}); es bleibt in {1}",
     "{0} aufbewahrte Diktate konnten nicht erneut gesendet werden; sie bleiben in {1}"},
    {"pt", " — a gravação foi guardada em {}", "{} ditados recuperados: estão no seu histórico",
     "1 ditado recuperado: está no seu histórico",
     "O serviço recusou um ditado guardado ({0}); ele continua em {1}",
     "{0} ditados guardados não puderam ser reenviados; continuam em {1}"},
    {"ja", " — 録音は {} に保存されました", "{} 件のディクテーションを復元しました：履歴にあります",
     "1 件のディクテーションを復元しました：履歴にあります",
     "保存されたディクテーションがサービスに拒否されました（{0}）。{1} に残っています",
     "保存された {0} 件のディクテーションを再送信できませんでした。{1} に残っています"},
};

const Words& words_for(const std::string& language) {
  for (const auto& w : kWords) {
    if (language == w.lang) return w;
  }
  return kWords[0];
}

}  // namespace

const char* take_mode_name(TakeMode mode) {
  return mode == TakeMode::Relay ? "relay" : "own_keys";
}

TakeMode take_mode_of(const Settings& settings) {
  return backend_url(settings) ? TakeMode::Relay : TakeMode::OwnKeys;
}

std::string new_take_id() {
  std::random_device device;
  std::string id;
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  return id;
}

TakeSpool::TakeSpool(std::shared_ptr<platform::FileSystem> files, fs::path data_dir)
    : files_(std::move(files)), folder_(std::move(data_dir) / "unsent") {}

Result<KeptTake> TakeSpool::keep(std::span<const std::int16_t> samples, KeptTake take) {
  if (!is_take_id(take.id)) return fail(AppError::other("a kept take needs a take id"));
  if (auto made = files_->create_dirs(folder_); !made) return fail(made.error());
  auto flac = encode::encode_flac(samples, 16000);
  if (!flac) return fail(flac.error());
  const std::string stem = fmt::format("take-{}-{}", utc_stamp(take.spoken_at_ms), take.id);
  take.audio = folder_ / (stem + ".flac");
  take.record = folder_ / (stem + ".json");
  // The audio first: a record always has its audio.
  if (auto written = files_->write_file_atomic(
          take.audio, std::string_view(reinterpret_cast<const char*>(flac->data()), flac->size()));
      !written) {
    return fail(written.error());
  }
  if (auto written = update(take); !written) {
    (void)files_->remove(take.audio);
    return fail(written.error());
  }
  return take;
}

Result<void> TakeSpool::update(const KeptTake& take) {
  return files_->write_file_atomic(take.record, record_of(take).dump());
}

Result<void> TakeSpool::remove(const KeptTake& take) {
  // The audio first: a take half removed is a record without audio, which is never listed.
  // Audio left without its record would be counted as a dictation that could not be sent.
  if (auto gone = files_->remove(take.audio); !gone) return gone;
  return files_->remove(take.record);
}

SpoolContents TakeSpool::list() const {
  SpoolContents out;
  std::error_code ec;
  std::vector<fs::path> audio;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || !name.starts_with("take-")) continue;
    if (name.ends_with(".flac") || name.ends_with(".wav")) audio.push_back(entry.path());
  }
  for (const auto& file : audio) {
    fs::path record = file;
    record.replace_extension(".json");
    std::optional<KeptTake> take;
    if (file.extension() == ".flac" && files_->exists(record)) {
      take = read_record(*files_, record, file);
    }
    if (take) {
      out.takes.push_back(std::move(*take));
    } else {
      ++out.unreadable;
    }
  }
  std::sort(out.takes.begin(), out.takes.end(), [](const KeptTake& a, const KeptTake& b) {
    return std::tie(a.spoken_at_ms, a.audio) < std::tie(b.spoken_at_ms, b.audio);
  });
  return out;
}

Result<std::vector<std::int16_t>> TakeSpool::samples(const KeptTake& take) const {
  auto bytes = files_->read_file(take.audio);
  if (!bytes) return fail(bytes.error());
  return encode::decode_flac(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), 16000);
}

bool refused_for_good(long status) {
  return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

AppError with_kept_note(const AppError& error, const fs::path& kept, const std::string& language) {
  const std::string text =
      error.text() + fmt::format(fmt::runtime(words_for(language).kept), kept.string());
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
  if (count == 1) return w.recovered_one;
  return fmt::format(fmt::runtime(w.recovered), count);
}

std::string refused_notice(const std::string& reason, const fs::path& kept,
                           const std::string& language) {
  return fmt::format(fmt::runtime(words_for(language).refused), reason, kept.string());
}

std::string stranded_notice(std::size_t count, const fs::path& folder,
                            const std::string& language) {
  return fmt::format(fmt::runtime(words_for(language).stranded), count, folder.string());
}

}  // namespace sorv_lib
