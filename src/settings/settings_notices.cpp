/*
 * Turns settings failures into user-facing text in one of six languages. settings_save_error swaps
 * an Io error from a settings write for a "settings_not_saved: " message chosen by the kind of
 * write failure. unusable_settings_notice builds the start-up notice and, when the user's file was
 * kept, adds its name and folder. Both pick their words through words_for, which falls back to
 * English, and share only the constant table kWords.
 */
#include "settings/settings_notices.h"

#include <array>

#include <fmt/format.h>

namespace sorv_lib {

namespace {

// One language's texts. The save_* members are whole sentences chosen by write failure;
// unusable_kept is appended to unusable and is a runtime fmt pattern with positional arguments.
struct Words {
  const char* lang;
  const char* save_full;
  const char* save_rights;
  const char* save_other;
  const char* unusable;       // the defaults are in use
  // The indices let a language put the folder before the name; the Japanese entry does this and
  // has no leading space.
  const char* unusable_kept;  // {0} the kept file's name, {1} its folder
};

// English must stay at index 0, because words_for returns kWords[0] for any code it does not find.
constexpr std::array<Words, 6> kWords = {{
    {"en",
     "Your change was not saved: the disk is full. Free some space and try again; your previous "
     "settings are still in use.",
     "Your change was not saved: Sorvanel may not write to its data folder. Your previous "
     "settings are still in use.",
     "Your change was not saved: the settings file could not be written. Your previous settings "
     "are still in use.",
     "Your settings file could not be read, so Sorvanel started with its default settings.",
     " Your file was kept as {0} in {1}."},
    {"es",
     "Tu cambio no se guardó: el disco está lleno. Libera espacio y vuelve a intentarlo; sigues "
     "con tu configuración anterior.",
     "Tu cambio no se guardó: Sorvanel no tiene permiso para escribir en su carpeta de datos. "
     "Sigues con tu configuración anterior.",
     "Tu cambio no se guardó: no se pudo escribir el archivo de configuración. Sigues con tu "
     "configuración anterior.",
     "No se pudo leer tu archivo de configuración, así que Sorvanel se inició con la "
     "configuración predeterminada.",
     " Tu archivo se guardó como {0} en {1}."},
    {"fr",
     "Votre modification n'a pas été enregistrée : le disque est plein. Libérez de l'espace et "
     "réessayez ; vos réglages précédents restent en vigueur.",
     "Votre modification n'a pas été enregistrée : Sorvanel n'a pas le droit d'écrire dans son "
     "dossier de données. Vos réglages précédents restent en vigueur.",
     "Votre modification n'a pas été enregistrée : le fichier de réglages n'a pas pu être "
     "écrit. Vos réglages précédents restent en vigueur.",
     "Votre fichier de réglages n'a pas pu être lu : Sorvanel a démarré avec les réglages par "
     "défaut.",
     " Votre fichier a été conservé sous le nom {0} dans {1}."},
    {"de",
     "Ihre Änderung wurde nicht gespeichert: Der Datenträger ist voll. Geben Sie Speicherplatz "
     "frei und versuchen Sie es erneut; Ihre bisherigen Einstellungen gelten weiter.",
     "Ihre Änderung wurde nicht gespeichert: Sorvanel darf nicht in seinen Datenordner "
     "schreiben. Ihre bisherigen Einstellungen gelten weiter.",
     "Ihre Änderung wurde nicht gespeichert: Die Einstellungsdatei konnte nicht geschrieben "
     "werden. Ihre bisherigen Einstellungen gelten weiter.",
     "Ihre Einstellungsdatei konnte nicht gelesen werden, daher hat Sorvanel mit den "
     "Standardeinstellungen gestartet.",
     " Ihre Datei wurde als {0} in {1} aufbewahrt."},
    {"pt",
     "Sua alteração não foi salva: o disco está cheio. Libere espaço e tente de novo; suas "
     "configurações anteriores continuam valendo.",
     "Sua alteração não foi salva: o Sorvanel não tem permissão para gravar na pasta de dados "
     "dele. Suas configurações anteriores continuam valendo.",
     "Sua alteração não foi salva: não foi possível gravar o arquivo de configurações. Suas "
     "configurações anteriores continuam valendo.",
     "Não foi possível ler seu arquivo de configurações, então o Sorvanel iniciou com as "
     "configurações padrão.",
     " Seu arquivo foi guardado como {0} em {1}."},
    {"ja",
     "変更を保存できませんでした。ディスクがいっぱいです。空き容量を増やしてから、もう一度お試しく"
     "ださい。以前の設定がそのまま使われています。",
     "変更を保存できませんでした。Sorvanel にはデータ フォルダーへの書き込み権限がありません。以前"
     "の設定がそのまま使われています。",
     "変更を保存できませんでした。設定ファイルを書き込めませんでした。以前の設定がそのまま使われて"
     "います。",
     "設定ファイルを読み込めなかったため、Sorvanel は既定の設定で起動しました。",
     "元のファイルは {1} に {0} として保存されています。"},
}};

// The match is exact and case-sensitive: "en" finds English, while "EN" or "en-US" also end at the
// English fallback, but only because nothing matched.
const Words& words_for(std::string_view lang) {
  for (const auto& w : kWords) {
    if (lang == w.lang) return w;
  }
  return kWords[0];
}

// The folder as the user would type it: under the home folder, from "~".
std::string folder_text(const std::filesystem::path& folder, const std::filesystem::path& home) {
  // With an empty home the folder is always shown in full.
  if (!home.empty()) {
    // lexically_relative works on the text alone and touches no files. It is empty when no
    // relative path exists, for example across different roots.
    const auto relative = folder.lexically_relative(home);
    // A leading ".." means the folder lies outside home. For example, /home/u/data against home
    // /home/u gives "data", so the result is "~/data", while /tmp against /home/u gives
    // "../../tmp" and falls through to the full path.
    if (!relative.empty() && *relative.begin() != "..") {
      // When the folder is the home folder itself, the relative path is ".", shown as "~" alone.
      return relative == "." ? std::string("~") : "~/" + relative.string();
    }
  }
  return folder.string();
}

}  // namespace

AppError settings_save_error(const AppError& error, std::string_view lang) {
  // Only Io errors are reworded; every other kind goes back unchanged so its own message survives.
  if (error.kind() != AppError::Kind::Io) return error;
  const Words& w = words_for(lang);
  const WriteFailure why = write_failure_of(error);
  const char* text = why == WriteFailure::NoSpace    ? w.save_full
                     : why == WriteFailure::NoRights ? w.save_rights
                                                     : w.save_other;
  // The machine-readable prefix comes before the localised sentence, so callers can recognise the
  // error whatever the language.
  return AppError::other(std::string("settings_not_saved: ") + text);
}

std::string unusable_settings_notice(const std::optional<std::filesystem::path>& kept,
                                     const std::filesystem::path& home, std::string_view lang) {
  const Words& w = words_for(lang);
  std::string text = w.unusable;
  // Without a kept path the notice is the single "defaults in use" sentence.
  if (kept) {
    // fmt::runtime is needed because the pattern comes from the table rather than a literal. Only
    // the file name and its parent folder are shown, never the full path as one piece.
    text += fmt::format(fmt::runtime(w.unusable_kept), kept->filename().string(),
                        folder_text(kept->parent_path(), home));
  }
  return text;
}

}  // namespace sorv_lib
