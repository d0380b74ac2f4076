/*
 * Turns a failed relay upload into a failure class, a retry decision and a message for the user.
 * classify_network_error reads the lowercased text of an Http-kind error and returns the first
 * keyword group that matches. use_fallback_for says which classes allow a retry on the fallback
 * client. network_error_message maps a class and a UI language to a row of kMessages, and for the
 * blocked case it puts in the host from backend_host. The constant table is the only thing the
 * calls have in common.
 */
#include "dictation/relay_errors.h"

#include <array>
#include <memory>

#include <curl/curl.h>

#include "ground/build_config.h"
#include "ground/text.h"

namespace sorv_lib {

namespace {

// A plain substring search, so the caller must lowercase the text first; an empty word list gives
// false.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The texts for one language; a full blocked message is blocked_before + host + blocked_after.
struct Messages {
  const char* lang;
  const char* stalled;
  const char* blocked_before;  // ... backend host ...
  const char* blocked_after;
  const char* not_found;
  const char* unreachable;
};

// Row 0 must stay English: network_error_message starts from it and only moves off it when a row's
// lang equals the requested language exactly.
constexpr std::array<Messages, 6> kMessages = {{
    {"en",
     "network: Your recording couldn't upload — the connection stalled. If you're on a VPN, "
     "firewall or a network that limits uploads, try another network or a VPN, then dictate "
     "again.",
     "network: Your connection to Sorvanel was blocked by security software (antivirus or a "
     "company firewall that inspects traffic). Allow ",
     ", then try again.",
     "network: Couldn't find Sorvanel's server — check your internet connection or DNS, then try "
     "again.",
     "network: Couldn't reach Sorvanel — check your internet connection and try again."},
    {"es",
     "network: No se pudo subir tu grabación: la conexión se atoró. Si usas una VPN, un firewall "
     "o una red que limita las subidas, prueba otra red o una VPN y vuelve a dictar.",
     "network: Un programa de seguridad bloqueó tu conexión con Sorvanel (antivirus o un firewall "
     "de empresa que revisa el tráfico). Permite ",
     " y vuelve a intentarlo.",
     "network: No se encontró el servidor de Sorvanel: revisa tu conexión a internet o tu DNS y "
     "vuelve a intentarlo.",
     "network: No se pudo conectar con Sorvanel: revisa tu conexión a internet y vuelve a "
     "intentarlo."},
    {"fr",
     "network: Votre enregistrement n'a pas pu être envoyé : la connexion s'est bloquée. Si vous "
     "utilisez un VPN, un pare-feu ou un réseau qui limite les envois, essayez un autre réseau "
     "ou un VPN, puis dictez à nouveau.",
     "network: Un logiciel de sécurité a bloqué votre connexion à Sorvanel (antivirus ou "
     "pare-feu d'entreprise qui inspecte le trafic). Autorisez ",
     ", puis réessayez.",
     "network: Serveur de Sorvanel introuvable : vérifiez votre connexion Internet ou votre DNS, "
     "puis réessayez.",
     "network: Impossible de joindre Sorvanel : vérifiez votre connexion Internet et "
     "réessayez."},
    {"de",
     "network: Ihre Aufnahme konnte nicht hochgeladen werden – die Verbindung ist hängen "
     "geblieben. Nutzen Sie ein VPN, eine Firewall oder ein Netzwerk, das Uploads begrenzt, "
     "versuchen Sie ein anderes Netzwerk oder ein VPN und diktieren Sie erneut.",
     "network: Eine Sicherheitssoftware hat Ihre Verbindung zu Sorvanel blockiert (Virenschutz "
     "oder eine Firmen-Firewall, die den Datenverkehr prüft). Erlauben Sie ",
     " und versuchen Sie es erneut.",
     "network: Der Sorvanel-Server wurde nicht gefunden – prüfen Sie Ihre Internetverbindung "
     "oder Ihr DNS und versuchen Sie es erneut.",
     "network: Sorvanel nicht erreichbar – prüfen Sie Ihre Internetverbindung und versuchen Sie "
     "es erneut."},
    {"pt",
     "network: Não foi possível enviar sua gravação: a conexão travou. Se você usa VPN, firewall "
     "ou uma rede que limita envios, tente outra rede ou uma VPN e dite de novo.",
     "network: Um software de segurança bloqueou sua conexão com o Sorvanel (antivírus ou "
     "firewall da empresa que inspeciona o tráfego). Permita ",
     " e tente de novo.",
     "network: Não foi possível encontrar o servidor do Sorvanel. Verifique sua conexão com a "
     "internet ou o DNS e tente de novo.",
     "network: Não foi possível falar com o Sorvanel. Verifique sua conexão com a internet e "
     "tente de novo."},
    {"ja",
     "network: 録音をアップロードできませんでした。接続が途中で止まりました。VPN "
     "やファイアウォール、アップロードを制限するネットワークを使っている場合は、別のネットワー"
     "クか VPN を試してから、もう一度音声入力してください。",
     "network: セキュリティ ソフト（ウイルス対策ソフトや、通信を検査する会社のファイアウォー"
     "ル）が Sorvanel への接続をブロックしました。",
     " を許可してから、もう一度お試しください。",
     "network: Sorvanel のサーバーが見つかりませんでした。インターネット接続か DNS "
     "を確認して、もう一度お試しください。",
     "network: Sorvanel に接続できませんでした。インターネット接続を確認して、もう一度お試しく"
     "ださい。"},
}};

}  // namespace

const char* classify_network_error(const AppError& error) {
  // Errors of any other kind, such as audio or stt errors, are not network failures and get
  // "other", which use_fallback_for rejects.
  if (error.kind() != AppError::Kind::Http) return "other";
  // The HTTP client's errors are libcurl's messages: its own time-outs read "... timed out
  // after N milliseconds", a failed connection "Failed to connect to ..." (or "Couldn't
  // connect to server"), TLS failures name "SSL", and a peer that closed the connection
  // before answering gives "Empty reply from server".
  const std::string text = ascii_lowercase(error.text()) + " ";
  // The checks run in this order and the first hit wins: a message that holds both "timed out" and
  // "SSL" is "timeout", and "Could not resolve host" is "dns" before any connect keyword is tried.
  if (contains_any(text, {"timed out"})) return "timeout";
  if (contains_any(text, {"dns", "resolve", "no such host"})) return "dns";
  if (contains_any(text, {"certificate", "unknownissuer", "tls", "ssl", "handshake"})) return "tls";
  if (contains_any(text, {"failed to connect", "couldn't connect", "could not connect"})) {
    return "connect";
  }
  if (contains_any(text, {"connection refused"})) return "connect";
  // Connections dropped partway land here, e.g. "Empty reply from server" or "Connection reset by
  // peer"; a message that matches no group falls to "send".
  if (contains_any(text, {"reset", "broken pipe", "aborted", "closed", "empty reply"})) {
    return "reset";
  }
  return "send";
}

// "tls", "dns", "other" and any unknown string give false, so certificate and name-lookup failures
// are not retried on the fallback client.
bool use_fallback_for(std::string_view c) {
  return c == "send" || c == "reset" || c == "connect" || c == "timeout";
}

std::string backend_host() {
  // The unique_ptr frees the URL handle on every return, including the early one.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, build::kDefaultBackendUrl, 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    // If parsing fails in any way, the whole configured URL is returned, so the message still
    // names the backend.
    return build::kDefaultBackendUrl;
  }
  std::string out = host;
  // libcurl allocates the host string, so it is copied before curl_free releases it.
  curl_free(host);
  return out;
}

std::string network_error_message(std::string_view c, std::string_view lang) {
  const Messages* m = &kMessages[0];
  // There is no break, so a later row with the same lang would win; an unknown or empty lang keeps
  // English.
  for (const auto& row : kMessages) {
    if (lang == row.lang) m = &row;
  }
  // timeout and reset both mean the upload stalled; connect, send, other and any unknown class get
  // the unreachable text.
  if (c == "timeout" || c == "reset") return m->stalled;
  if (c == "tls") return std::string(m->blocked_before) + backend_host() + m->blocked_after;
  if (c == "dns") return m->not_found;
  return m->unreachable;
}

}  // namespace sorv_lib
