/*
 * Checks the two user-facing texts the settings code builds: the notice shown when a settings file
 * could not be used at start, and the message for a settings save that failed. Each test walks a
 * table of cases through the function under test and compares the whole localised text, so any
 * change of wording must also be made in the expected strings.
 */
#include "settings/settings_notices.h"

#include <gtest/gtest.h>

namespace sorv_lib {
namespace {

// The start's notice of a settings file it could not use: where the user's file is, from the
// home folder as "~", in the UI language; only that the defaults are in use when no copy could
// be kept.
TEST(SettingsNotices, AnUnusableFileSaysWhereTheUsersFileWasKept) {
  // Kept paths under this folder are shown with "~" in its place, as in the first and third cases;
  // a path outside it, such as the one under /data, is shown in full.
  const std::filesystem::path home = "/home/ann";
  struct Case {
    std::optional<std::filesystem::path> kept;
    const char* lang;
    const char* text;
  };
  // The last case uses a language code with no translation, and its expected text is the English
  // one.
  for (const auto& c : {
           Case{"/home/ann/.local/share/app.sorv.dictation/settings.json.bad", "en",
                "Your settings file could not be read, so Sorvanel started with its default "
                "settings. Your file was kept as settings.json.bad in "
                "~/.local/share/app.sorv.dictation."},
           Case{"/data/app.sorv.dictation/settings.json.bad.1", "de",
                "Ihre Einstellungsdatei konnte nicht gelesen werden, daher hat Sorvanel mit den "
                "Standardeinstellungen gestartet. Ihre Datei wurde als settings.json.bad.1 in "
                "/data/app.sorv.dictation aufbewahrt."},
           Case{"/home/ann/d/settings.json.bad", "ja",
                "設定ファイルを読み込めなかったため、Sorvanel は既定の設定で起動しました。元のファ"
                "イルは ~/d に settings.json.bad として保存されています。"},
           Case{std::nullopt, "xx",
                "Your settings file could not be read, so Sorvanel started with its default "
                "settings."},
       }) {
    EXPECT_EQ(unusable_settings_notice(c.kept, home, c.lang), c.text) << c.lang;
  }
}

// Io errors for a full disk, a refused permission and a failed write each become a
// settings_not_saved error with a localised reason and the assurance that the earlier settings
// still apply. An error of another kind, as the last case shows, is formatted with its own text
// unchanged.
TEST(SettingsNotices, ASaveTheDiskRefusedSaysWhyAndOtherErrorsStayAsTheyAre) {
  struct Case {
    AppError error;
    const char* lang;
    std::string shown;
  };
  for (const auto& c : {
           Case{AppError::io("write settings.json: No space left on device (os error 28)"), "pt",
                "settings_not_saved: Sua alteração não foi salva: o disco está cheio. Libere "
                "espaço e tente de novo; suas configurações anteriores continuam valendo."},
           Case{AppError::io("create settings.json.tmp: Permission denied (os error 13)"), "es",
                "settings_not_saved: Tu cambio no se guardó: Sorvanel no tiene permiso para "
                "escribir en su carpeta de datos. Sigues con tu configuración anterior."},
           Case{AppError::io("write settings.json: Input/output error (os error 5)"), "fr",
                "settings_not_saved: Votre modification n'a pas été enregistrée : le fichier de "
                "réglages n'a pas pu être écrit. Vos réglages précédents restent en vigueur."},
           Case{AppError::other("json: invalid value"), "en", "json: invalid value"},
       }) {
    EXPECT_EQ(fmt_app_error(settings_save_error(c.error, c.lang)), c.shown);
  }
}

}  // namespace
}  // namespace sorv_lib
