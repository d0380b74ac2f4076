/*
 * Turns transcription and history failures into notices in the user's language. outage_of sorts an
 * error by its kind and text prefix, per mode, into no outage, unreachable or failed.
 * outage_error_for_user swaps an outage for the table's wording, chosen by mode and by whether the
 * recording was kept. refusal_message and refusal_error_for_user separate refusals shown in their
 * own words from generic ones that get table wording. The two notice builders return text with a
 * kind prefix. Every lookup falls back to the first table row when the language is unknown.
 */
#include "dictation/take_notices.h"

#include <array>

#include "dictation/relay_errors.h"

namespace sorv_lib {

namespace {

// One row of wording per language. Every field points at a string literal, so the pointers these
// helpers return never dangle.
struct NoticeWords {
  // The language code, compared exactly with the caller's lang.
  const char* lang;
  // The relay.
  const char* relay_unreachable_kept;
  // The "_kept" variants tell the user the recording will be sent again; the others ask them to
  // dictate again.
  const char* relay_failed_kept;
  const char* relay_failed;
  // The user's own providers.
  const char* own_unreachable_kept;
  const char* own_unreachable;
  const char* own_failed_kept;
  const char* own_failed;
  // The history row.
  const char* history_full;
  const char* history_rights;
  const char* history_other;
  // Used by own_key_missing_notice, behind its "missing_key: " prefix.
  const char* missing_key;
  // A refused recording (the kept note follows).
  const char* relay_refused;
  // Combined with the kept note by the caller, as the note above the pair says.
  const char* own_refused;
};

// Rows are filled in by position, so each must list its texts in the struct's field order; a text
// in the wrong slot would show for another case. The first row is the fallback for unknown
// languages, so its place matters.
constexpr std::array<NoticeWords, 6> kNoticeWords = {{
    {"en",
     "Recording kept: couldn't reach Sorvanel. It will be sent again by itself; if this keeps "
     "happening, check your connection or use Test connection in Settings.",
     "Recording kept: Sorvanel's service failed. It will be sent again by itself.",
     "Sorvanel's service failed. Please dictate again in a moment.",
     "Recording kept: couldn't reach your speech service (Groq or OpenAI). It will be sent again "
     "by itself; check your internet connection.",
     "Couldn't reach your speech service (Groq or OpenAI). Check your internet connection and "
     "dictate again.",
     "Recording kept: your speech service (Groq or OpenAI) failed. It will be sent again by "
     "itself.",
     "Your speech service (Groq or OpenAI) failed. Please dictate again in a moment.",
     "Your dictation was typed, but it is not in your history: the disk is full. Free some space "
     "so the next ones are kept.",
     "Your dictation was typed, but it is not in your history: Sorvanel may not write to its data "
     "folder.",
     "Your dictation was typed, but it is not in your history: the history could not be written.",
     "No speech key is stored. Add a Groq or OpenAI key under API Keys, or run: sorvanel set-key "
     "groq YOUR_KEY",
     "Sorvanel's service refused this recording",
     "Your speech service (Groq or OpenAI) refused this recording"},
    {"es",
     "Grabación guardada: no se pudo conectar con Sorvanel. Se volverá a enviar sola; si sigue "
     "pasando, revisa tu conexión o usa Probar conexión en Ajustes.",
     "Grabación guardada: falló el servicio de Sorvanel. Se volverá a enviar sola.",
     "Falló el servicio de Sorvanel. Vuelve a dictar en un momento.",
     "Grabación guardada: no se pudo conectar con tu servicio de voz (Groq u OpenAI). Se volverá "
     "a enviar sola; revisa tu conexión a internet.",
     "No se pudo conectar con tu servicio de voz (Groq u OpenAI). Revisa tu conexión a internet "
     "y vuelve a dictar.",
     "Grabación guardada: falló tu servicio de voz (Groq u OpenAI). Se volverá a enviar sola.",
     "Falló tu servicio de voz (Groq u OpenAI). Vuelve a dictar en un momento.",
     "Tu dictado se escribió, pero no está en tu historial: el disco está lleno. Libera espacio "
     "para que se guarden los siguientes.",
     "Tu dictado se escribió, pero no está en tu historial: Sorvanel no tiene permiso para "
     "escribir en su carpeta de datos.",
     "Tu dictado se escribió, pero no está en tu historial: no se pudo escribir en el historial.",
     "No hay ninguna clave de voz guardada. Añade una clave de Groq u OpenAI en Claves API, o "
     "ejecuta: sorvanel set-key groq TU_CLAVE",
     "El servicio de Sorvanel rechazó esta grabación",
     "Tu servicio de voz (Groq u OpenAI) rechazó esta grabación"},
    {"fr",
     "Enregistrement conservé : impossible de joindre Sorvanel. Il sera renvoyé automatiquement "
     "; si cela se reproduit, vérifiez votre connexion ou utilisez Tester la connexion dans "
     "Réglages.",
     "Enregistrement conservé : le service de Sorvanel a échoué. Il sera renvoyé "
     "automatiquement.",
     "Le service de Sorvanel a échoué. Dictez à nouveau dans un instant.",
     "Enregistrement conservé : impossible de joindre votre service de transcription (Groq ou "
     "OpenAI). Il sera renvoyé automatiquement ; vérifiez votre connexion Internet.",
     "Impossible de joindre votre service de transcription (Groq ou OpenAI). Vérifiez votre "
     "connexion Internet et dictez à nouveau.",
     "Enregistrement conservé : votre service de transcription (Groq ou OpenAI) a échoué. Il "
     "sera renvoyé automatiquement.",
     "Votre service de transcription (Groq ou OpenAI) a échoué. Dictez à nouveau dans un "
     "instant.",
     "Votre dictée a été saisie, mais elle n'est pas dans votre historique : le disque est plein. "
     "Libérez de l'espace pour que les suivantes soient conservées.",
     "Votre dictée a été saisie, mais elle n'est pas dans votre historique : Sorvanel n'a pas le "
     "droit d'écrire dans son dossier de données.",
     "Votre dictée a été saisie, mais elle n'est pas dans votre historique : l'historique n'a "
     "pas pu être enregistré.",
     "Aucune clé de transcription n'est enregistrée. Ajoutez une clé Groq ou OpenAI dans Clés "
     "API, ou lancez : sorvanel set-key groq VOTRE_CLÉ",
     "Le service de Sorvanel a refusé cet enregistrement",
     "Votre service de transcription (Groq ou OpenAI) a refusé cet enregistrement"},
    {"de",
     "Aufnahme aufbewahrt: Sorvanel nicht erreichbar. Sie wird von selbst erneut gesendet; wenn "
     "das öfter passiert, prüfen Sie Ihre Verbindung oder nutzen Sie „Verbindung testen“ in den "
     "Einstellungen.",
     "Aufnahme aufbewahrt: Der Sorvanel-Dienst ist ausgefallen. Sie wird von selbst erneut "
     "gesendet.",
     "Der Sorvanel-Dienst ist ausgefallen. Bitte diktieren Sie gleich noch einmal.",
     "Aufnahme aufbewahrt: Ihr Spracherkennungsdienst (Groq oder OpenAI) ist nicht erreichbar. "
     "Sie wird von selbst erneut gesendet; prüfen Sie Ihre Internetverbindung.",
     "Ihr Spracherkennungsdienst (Groq oder OpenAI) ist nicht erreichbar. Prüfen Sie Ihre "
     "Internetverbindung und diktieren Sie erneut.",
     "Aufnahme aufbewahrt: Ihr Spracherkennungsdienst (Groq oder OpenAI) ist ausgefallen. Sie "
     "wird von selbst erneut gesendet.",
     "Ihr Spracherkennungsdienst (Groq oder OpenAI) ist ausgefallen. Bitte diktieren Sie gleich "
     "noch einmal.",
     "Ihr Diktat wurde eingegeben, steht aber nicht im Verlauf: Der Datenträger ist voll. Geben "
     "Sie Speicherplatz frei, damit die nächsten gespeichert werden.",
     "Ihr Diktat wurde eingegeben, steht aber nicht im Verlauf: Sorvanel darf nicht in seinen "
     "Datenordner schreiben.",
     "Ihr Diktat wurde eingegeben, steht aber nicht im Verlauf: Der Verlauf konnte nicht "
     "geschrieben werden.",
     "Es ist kein Schlüssel für die Spracherkennung gespeichert. Fügen Sie unter API-Schlüssel "
     "einen Groq- oder OpenAI-Schlüssel hinzu oder führen Sie aus: sorvanel set-key groq "
     "IHR_SCHLÜSSEL",
     "Der Sorvanel-Dienst hat diese Aufnahme abgelehnt",
     "Ihr Spracherkennungsdienst (Groq oder OpenAI) hat diese Aufnahme abgelehnt"},
    {"pt",
     "Gravação guardada: não foi possível falar com o Sorvanel. Ela será reenviada sozinha; se "
     "isso continuar, verifique sua conexão ou use Testar conexão em Configurações.",
     "Gravação guardada: o serviço do Sorvanel falhou. Ela será reenviada sozinha.",
     "O serviço do Sorvanel falhou. Dite de novo daqui a pouco.",
     "Gravação guardada: não foi possível falar com seu serviço de transcrição (Groq ou OpenAI). "
     "Ela será reenviada sozinha; verifique sua conexão com a internet.",
     "Não foi possível falar com seu serviço de transcrição (Groq ou OpenAI). Verifique sua "
     "conexão com a internet e dite de novo.",
     "Gravação guardada: seu serviço de transcrição (Groq ou OpenAI) falhou. Ela será reenviada "
     "sozinha.",
     "Seu serviço de transcrição (Groq ou OpenAI) falhou. Dite de novo daqui a pouco.",
     "Seu ditado foi digitado, mas não está no seu histórico: o disco está cheio. Libere espaço "
     "para que os próximos sejam guardados.",
     "Seu ditado foi digitado, mas não está no seu histórico: o Sorvanel não tem permissão para "
     "gravar na pasta de dados dele.",
     "Seu ditado foi digitado, mas não está no seu histórico: não foi possível gravar o "
     "histórico.",
     "Nenhuma chave de transcrição está salva. Adicione uma chave da Groq ou da OpenAI em Chaves "
     "de API, ou execute: sorvanel set-key groq SUA_CHAVE",
     "O serviço do Sorvanel recusou esta gravação",
     "Seu serviço de transcrição (Groq ou OpenAI) recusou esta gravação"},
    {"ja",
     "録音は保存済み：Sorvanel に接続できませんでした。自動で再送信されます。何度も起きる場合は、"
     "接続を確認するか、設定の「接続をテスト」を使ってください。",
     "録音は保存済み：Sorvanel のサービスでエラーが起きました。自動で再送信されます。",
     "Sorvanel のサービスでエラーが起きました。少し待ってから、もう一度音声入力してください。",
     "録音は保存済み：音声認識サービス（Groq または OpenAI）に接続できませんでした。自動で再送信さ"
     "れます。インターネット接続を確認してください。",
     "音声認識サービス（Groq または OpenAI）に接続できませんでした。インターネット接続を確認して、"
     "もう一度音声入力してください。",
     "録音は保存済み：音声認識サービス（Groq または OpenAI）でエラーが起きました。自動で再送信され"
     "ます。",
     "音声認識サービス（Groq または OpenAI）でエラーが起きました。少し待ってから、もう一度音声入力"
     "してください。",
     "音声入力の文字は入力されましたが、履歴には保存されていません。ディスクがいっぱいです。次の分"
     "を保存できるよう、空き容量を増やしてください。",
     "音声入力の文字は入力されましたが、履歴には保存されていません。Sorvanel にはデータ フォルダー"
     "への書き込み権限がありません。",
     "音声入力の文字は入力されましたが、履歴には保存されていません。履歴を書き込めませんでした。",
     "音声認識のキーが保存されていません。「API キー」で Groq か OpenAI のキーを追加するか、次を"
     "実行してください：sorvanel set-key groq あなたのキー",
     "Sorvanel のサービスがこの録音を拒否しました",
     "音声認識サービス（Groq または OpenAI）がこの録音を拒否しました"},
}};

// A linear search with exact comparison, so "en-US", "EN" or an empty lang all fall back to
// kNoticeWords[0].
const NoticeWords& notice_words_for(std::string_view lang) {
  for (const auto& w : kNoticeWords) {
    if (lang == w.lang) return w;
  }
  return kNoticeWords[0];
}

// Classification relies on the error text starting with these exact markers; a changed marker
// silently moves an error into another class.
bool starts_with(const AppError& error, std::string_view prefix) {
  return error.text().starts_with(prefix);
}

}  // namespace

Outage outage_of(const AppError& error, TakeMode mode) {
  using Kind = AppError::Kind;
  // A transport failure: no answer came.
  if (error.kind() == Kind::Http) return Outage::Unreachable;
  // An Http error counts as unreachable in both modes and is checked before the mode. In relay
  // mode an Other error with the "network: " prefix counts as unreachable too.
  if (mode == TakeMode::Relay) {
    // Two transport failures in a row are told in the network class's words.
    if (error.kind() == Kind::Other && starts_with(error, "network: ")) return Outage::Unreachable;
    // For the relay, a proxy 5xx or an unparseable proxy answer counts as the service failing.
    // Other proxy texts, such as "proxy_4xx ...", are not outages here.
    if (error.kind() == Kind::Stt &&
        (starts_with(error, "proxy_5xx ") || starts_with(error, "proxy_parse_error: "))) {
      return Outage::Failed;
    }
    // Any other relay error is not an outage and is passed on unchanged by outage_error_for_user.
    return Outage::None;
  }
  // With own keys, "AI provider returned HTTP 503" or the exact invalid-response text counts as
  // failed. "AI provider returned HTTP 401" is not an outage, and neither is a "network: " error.
  if (error.kind() == Kind::Stt && (starts_with(error, "AI provider returned HTTP 5") ||
                                    error.text() == "AI provider returned an invalid response")) {
    return Outage::Failed;
  }
  return Outage::None;
}

AppError outage_error_for_user(const AppError& error, TakeMode mode, bool kept,
                               std::string_view lang) {
  // The language row is looked up once and shared by every branch below.
  const NoticeWords& w = notice_words_for(lang);
  const bool relay = mode == TakeMode::Relay;
  switch (outage_of(error, mode)) {
    case Outage::None:
      // Errors that are not outages come back untouched.
      return error;
    case Outage::Unreachable:
      if (relay) {
        // The kept text keeps the Other kind and the "network: " prefix, so outage_of in relay
        // mode still reads the result as unreachable.
        if (kept) return AppError::other(std::string("network: ") + w.relay_unreachable_kept);
        // The class's own advice (VPN, firewall, DNS...).
        if (error.kind() == AppError::Kind::Other) return error;
        // An Other error reaches this point only with the "network: " prefix and keeps its own
        // advice; an Http error gets the message for its classified network cause.
        return AppError::other(network_error_message(classify_network_error(error), lang));
      }
      // Own-key unreachable notices are raised as Http errors, so outage_of still reads them as
      // unreachable.
      return AppError::http(kept ? w.own_unreachable_kept : w.own_unreachable);
    case Outage::Failed:
      // Failed outages keep the Stt kind, with wording chosen by mode and by whether the recording
      // was kept.
      if (relay) return AppError::stt(kept ? w.relay_failed_kept : w.relay_failed);
      return AppError::stt(kept ? w.own_failed_kept : w.own_failed);
  }
  // Reached only by an Outage value outside the three cases; the error passes through unchanged.
  return error;
}

// Stt errors that carry neither machine prefix are taken as the service's own words and shown
// verbatim. "proxy_4xx ..." gives nullopt, while a plain message gives that message.
std::optional<std::string> refusal_message(const AppError& error) {
  if (error.kind() != AppError::Kind::Stt) return std::nullopt;
  if (starts_with(error, "proxy_") || starts_with(error, "AI provider returned")) {
    return std::nullopt;
  }
  return error.text();
}

AppError refusal_error_for_user(const AppError& error, TakeMode mode, std::string_view lang) {
  // Non-Stt errors, and refusals already worded by the service, pass through unchanged.
  if (error.kind() != AppError::Kind::Stt || refusal_message(error)) return error;
  const NoticeWords& w = notice_words_for(lang);
  // For the relay, a proxy 4xx or redirect becomes the generic refusal text.
  if (mode == TakeMode::Relay &&
      (starts_with(error, "proxy_4xx ") || starts_with(error, "proxy_redirect "))) {
    return AppError::stt(w.relay_refused);
  }
  // With own keys, any text starting with "AI provider returned HTTP ", such as HTTP 400, becomes
  // the generic refusal text.
  if (mode == TakeMode::OwnKeys && starts_with(error, "AI provider returned HTTP ")) {
    return AppError::stt(w.own_refused);
  }
  // For example, the relay's "proxy_5xx ..." or own keys' "AI provider returned an invalid
  // response" come back unchanged.
  return error;
}

std::string history_not_saved_notice(WriteFailure why, std::string_view lang) {
  const NoticeWords& w = notice_words_for(lang);
  // Any WriteFailure other than NoSpace or NoRights gets the general "could not be written"
  // wording.
  const char* text = why == WriteFailure::NoSpace    ? w.history_full
                     : why == WriteFailure::NoRights ? w.history_rights
                                                     : w.history_other;
  // The "history_not_saved: " prefix tags the notice's kind ahead of the localized text.
  return std::string("history_not_saved: ") + text;
}

std::string own_key_missing_notice(std::string_view lang) {
  // Same shape as the history notice: a fixed "missing_key: " tag, then the localized text.
  return std::string("missing_key: ") + notice_words_for(lang).missing_key;
}

}  // namespace sorv_lib
