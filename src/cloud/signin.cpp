#include "cloud/signin.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "auth/keys.h"
#include "cloud/backend.h"
#include "cloud/callback_server.h"
#include "ground/text.h"
#include "net/percent.h"

namespace sorv_lib::cloud {

namespace {

using namespace std::chrono_literals;

// Largest request body the callback server accepts, passed as max_body in make_callback_server.
constexpr std::size_t kMaxHandOffBytes = 64 * 1024;
// Random bytes in the state; hex encoding doubles them to the 64 digits that addressed_to_us
// compares.
constexpr std::size_t kStateBytes = 32;

// ---- texts ----

struct SuccessTexts {
  const char* heading;
  const char* body;
  const char* hint;
};
struct FailureTexts {
  const char* title;
  const char* body;
};

// Matches the UI language code exactly, so any other code, including empty or a region-tagged one
// such as "es-MX", falls back to the English texts.
SuccessTexts success_texts(std::string_view lang) {
  if (lang == "es") {
    return {"¡Listo!", "Tu cuenta ya está conectada a Sorvanel.",
            "Cierra esta pestaña y vuelve a la app"};
  }
  if (lang == "fr") {
    return {"C\u2019est fait\u00a0!", "Votre compte est maintenant connecté à Sorvanel.",
            "Fermez cet onglet et revenez dans l\u2019app"};
  }
  if (lang == "de") {
    return {"Fertig!", "Ihr Konto ist jetzt mit Sorvanel verbunden.",
            "Schließen Sie diesen Tab und kehren Sie zur App zurück"};
  }
  if (lang == "pt") {
    return {"Pronto!", "Sua conta já está conectada ao Sorvanel.",
            "Feche esta aba e volte para o app"};
  }
  if (lang == "ja") {
    return {"完了しました", "アカウントが Sorvanel に接続されました。",
            "このタブを閉じて、アプリに戻ってください"};
  }
  return {"Done!", "Your account is now connected to Sorvanel.",
          "Close this tab and return to the app"};
}

// Same exact match and English fallback as success_texts, for the failure page.
FailureTexts failure_texts(std::string_view lang) {
  if (lang == "es") return {"No se pudo iniciar sesión", "Abre Sorvanel e inténtalo de nuevo."};
  if (lang == "fr") return {"Échec de la connexion", "Ouvrez Sorvanel et réessayez."};
  if (lang == "de") {
    return {"Anmeldung fehlgeschlagen", "Öffnen Sie Sorvanel und versuchen Sie es erneut."};
  }
  if (lang == "pt") return {"Falha ao entrar", "Abra o Sorvanel e tente de novo."};
  if (lang == "ja") {
    return {"サインインできませんでした", "Sorvanel を開いて、もう一度お試しください。"};
  }
  return {"Sign-in failed", "Open Sorvanel and try again."};
}

// signin_success_page fills {{HEADING}}, {{BODY}} and {{HINT}} with the texts of the UI language.
constexpr const char* kSuccessTemplate = R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light">
<meta name="theme-color" content="#F3F0FF">
<title>Signed in — Sorvanel</title>
<style>
html,body{height:100%;margin:0;background:#F3F0FF;color:#2C2151;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Inter,sans-serif}
.wrap{display:flex;flex-direction:column;align-items:center;justify-content:center;height:100%;padding:24px;box-sizing:border-box;text-align:center}
h1{font-size:30px;margin:0 0 10px;color:#065F46;letter-spacing:-0.02em}
p{color:#2C2151;max-width:460px;font-size:17px;line-height:1.55;margin:0 0 22px}
.check{width:68px;height:68px;border-radius:50%;background:#047857;box-shadow:0 0 0 8px rgba(4,120,87,.15);margin-bottom:24px;display:flex;align-items:center;justify-content:center}
.check svg{width:36px;height:36px}
.hint{display:inline-block;padding:11px 20px;border-radius:999px;background:#D7F7EA;border:1px solid rgba(6,95,70,.65);color:#065F46;font-size:15px;font-weight:600}
</style>
</head>
<body>
<div class="wrap">
<div class="check"><svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 12.5l5.5 5.5L20 7" fill="none" stroke="#fff" stroke-width="3.5" stroke-linecap="round" stroke-linejoin="round"/></svg></div>
<h1>{{HEADING}}</h1>
<p>{{BODY}}</p>
<span class="hint">{{HINT}}</span>
</div>
</body>
</html>
)html";

// {{TITLE}} appears twice, in the title and the heading; replace_all fills both.
constexpr const char* kFailureTemplate = R"html(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light">
<meta name="theme-color" content="#F3F0FF">
<title>{{TITLE}}</title>
<style>body{background:#F3F0FF;color:#2C2151;font-family:sans-serif;padding:24px;text-align:center}h1{color:#BE123C}</style>
</head>
<body>
<h1>{{TITLE}}</h1>
<p>{{BODY}}</p>
</body>
</html>
)html";

// The next search starts after the inserted value, so a value that itself contains the placeholder
// is not replaced again. Example: "a{{X}}b{{X}}" with "1": the first match at 1 gives "a1b{{X}}",
// and the search from 2 finds the second at 3.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// ---- the port ----

class SocketPortProbe final : public PortProbe {
 public:
  // 0 when a wildcard bind of the port succeeds, else the errno of socket or bind; the socket is
  // closed at once, so this only tells whether the port could be taken at that moment.
  int bind_error(Transport transport, Family family, std::uint16_t port) override {
    const int domain = family == Family::V6 ? AF_INET6 : AF_INET;
    const int type = transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int err = bind_wildcard(fd, family, port) ? 0 : errno;
    ::close(fd);
    return err;
  }

  // Binding port 0 and listening lets the kernel assign a port, read back with getsockname; none
  // when any step fails. The socket is closed before returning, so the port is only a candidate.
  std::optional<std::uint16_t> assigned_tcp_port(Family family) override {
    const int domain = family == Family::V6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::uint16_t> port;
    if (bind_wildcard(fd, family, 0) && ::listen(fd, 1) == 0) {
      sockaddr_storage addr{};
      socklen_t len = sizeof(addr);
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        // The port field is in network byte order; ntohs gives the host value.
        port = family == Family::V6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
      }
    }
    ::close(fd);
    return port;
  }

 private:
  // Binds the family's wildcard address (every interface), with the port converted to network
  // order; port 0 leaves the choice to the kernel.
  static bool bind_wildcard(int fd, Family family, std::uint16_t port) {
    if (family == Family::V6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_any;
      addr.sin6_port = htons(port);
      return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
};

// A failed IPv6 bind on a machine without IPv6 says nothing about the port.
bool bind_passes(int err, Family family) {
  if (err == 0) return true;
  // For IPv6, EAFNOSUPPORT and EADDRNOTAVAIL count as passing; on IPv4 every error fails.
  return family == Family::V6 && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL);
}

// Checks both families over UDP; used for drawn ports and for kernel-assigned TCP ports alike.
bool udp_is_free(PortProbe& probe, std::uint16_t port) {
  return bind_passes(probe.bind_error(Transport::Udp, Family::V6, port), Family::V6) &&
         bind_passes(probe.bind_error(Transport::Udp, Family::V4, port), Family::V4);
}

// ---- the one-time state ----

std::string new_state() {
  std::array<unsigned char, kStateBytes> bytes{};
  // RAND_bytes returns 1 on success; on any other result the bytes come from std::random_device.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  // Each byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// ---- reading a request ----

bool is_json_content(std::string_view content_type) {
  // Parameters after ';' are dropped, so "application/json; charset=utf-8" is compared as
  // "application/json", with whitespace trimmed and ASCII case ignored.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  std::string trimmed = trim_unicode(media);
  return eq_ignore_ascii_case(trimmed, "application/json");
}

// Tokens read from one request; an empty access means the request carries no usable hand-off.
struct HandOff {
  std::optional<std::string> access;
  std::optional<std::string> refresh;
};

// ---- the attempt's thread ----

struct AttemptSetup {
  // Not owned; it is dereferenced through the whole thread, so the cloud must outlive it.
  Cloud* cloud = nullptr;
  std::shared_ptr<SigninAttempt> attempt;
  std::unique_ptr<CallbackServer> server;
  // The cloud's sign-in generation when this attempt began; current() compares the cloud's present
  // value with it.
  std::uint64_t generation = 0;
  std::uint16_t port = 0;
  std::string state;  // 64 hexadecimal digits, compared in constant time
};

// Owns one attempt's setup and runs on the thread that start_signin hands to the cloud.
class LoopbackThread {
 public:
  explicit LoopbackThread(AttemptSetup setup) : s_(std::move(setup)) {}

  void run() {
    // "sorv-signin-loopback", cut to the 15 characters a thread name may have.
    pthread_setname_np(pthread_self(), "sorv-signin-loo");
    CallbackServer* server = s_.server.get();
    auto attempt = s_.attempt;
    // Shared with the listener so the wait below also ends when run() returns without the server
    // ever reporting that it runs.
    auto listener_done = std::make_shared<std::atomic<bool>>(false);
    std::thread listener([server, attempt, listener_done] {
      // A false run() marks the attempt failed, which serve sees through failure() and ends on.
      if (!server->run()) attempt->server_failed("the callback server stopped");
      listener_done->store(true);
    });
    // A stop before the server runs would be lost and leave it listening: wait until it runs.
    while (!server->is_running() && !listener_done->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // After serve returns, the attempt is closed with the failure page, then the server is stopped
    // and the listener joined.
    serve();
    s_.attempt->close(failure_page());
    s_.server->stop();
    listener.join();
  }

 private:
  Cloud& cloud() { return *s_.cloud; }
  bool current() { return cloud().signin_generation() == s_.generation; }
  std::string lang() { return cloud().ui_language(); }

  void serve() {
    // The deadline is fixed once on entry, from the services' sign-in deadline.
    const auto deadline = std::chrono::steady_clock::now() + cloud().services().signin.deadline;
    if (!current()) {
      spdlog::info("signin loopback superseded");
      return;
    }
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        spdlog::info("signin loopback timed out");
        cloud().emit("sorv:signin-error", "sign-in timed out");
        return;
      }
      // The remaining time, cut to whole milliseconds, bounds the wait for the next request.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // Sleeps until a request, a wake (a newer attempt or a cancel), a server failure or
      // the deadline: nothing runs while the browser is out.
      auto pending = s_.attempt->next(left);
      // No request: a failure ends the attempt (the error is emitted only while still current), a
      // newer generation ends it quietly, and otherwise the loop rechecks the deadline.
      if (!pending) {
        if (auto why = s_.attempt->failure()) {
          spdlog::warn("signin loopback recv: {}", *why);
          if (current()) cloud().emit("sorv:signin-error", "loopback recv failed");
          return;
        }
        if (!current()) {
          spdlog::info("signin loopback superseded");
          return;
        }
        continue;
      }
      if (!handle(*pending)) return;
    }
  }

  // Answers one request; false when the attempt is over.
  bool handle(SigninAttempt::Pending& pending) {
    const LoopbackRequest& r = pending.request;
    // A CORS preflight gets its headers and leaves the attempt open.
    if (r.method == "OPTIONS") {
      pending.reply.set_value(preflight());
      return still_current();
    }
    const bool post = r.method == "POST";
    // A request not addressed to this attempt counts as carrying no tokens, gets the failure page
    // and leaves the attempt open for the real hand-off.
    HandOff tokens = addressed_to_us(r) ? extract(r) : HandOff{};
    if (!tokens.access) {
      pending.reply.set_value(failure_page());
      return still_current();
    }
    // A hand-off reaching a retired attempt is refused and ends this thread's loop.
    if (!current()) {
      pending.reply.set_value(refusal(post));
      spdlog::info("signin loopback superseded; discarded a late handoff");
      return false;
    }
    // The state is spent: whatever follows, this attempt ends with this request.
    if (auto why = token_refusal(*tokens.access)) {
      cloud().emit("sorv:signin-error", *why);
      pending.reply.set_value(refusal(post));
      return false;
    }
    if (!current()) {  // retired while the auth service answered
      pending.reply.set_value(refusal(post));
      spdlog::info("signin loopback superseded; discarded a late handoff");
      return false;
    }
    if (!cloud().services().session) {
      finish_failed(pending, post, AppError::other("no session store"));
      return false;
    }
    KeyStore keys(nullptr, *cloud().services().session);
    // The access token is stored first; if that fails, the hand-off is refused and the attempt
    // ends.
    if (auto stored = keys.set_secret(Provider::Session, *tokens.access); !stored) {
      finish_failed(pending, post, stored.error());
      return false;
    }
    // The refresh token is optional and its store result is ignored, so a session can be stored
    // without one.
    if (tokens.refresh) (void)keys.set_secret(Provider::SessionRefresh, *tokens.refresh);
    // A POST from the web site gets {"ok":true} with the CORS header; a GET from the browser gets
    // the success page.
    pending.reply.set_value(post ? json_answer(true) : page(signin_success_page(lang())));
    cloud().emit("sorv:signin-success", nullptr);
    raise_main_window();
    spdlog::info("signin complete (transport={})", post ? "POST" : "GET");
    return false;
  }

  bool still_current() {
    if (current()) return true;
    spdlog::info("signin loopback superseded");
    return false;
  }

  void finish_failed(SigninAttempt::Pending& pending, bool post, const AppError& error) {
    spdlog::warn("store session token: {}", fmt_app_error(error));
    cloud().emit("sorv:signin-error", fmt_app_error(error));
    pending.reply.set_value(refusal(post));
  }

  // Only a request for this attempt's own address counts: the Host this server listens on
  // and the path with the attempt's state; a post also comes from the web site as JSON.
  bool addressed_to_us(const LoopbackRequest& r) {
    if (r.host != fmt::format("127.0.0.1:{}", s_.port)) return false;
    // The query is cut off before the path is checked.
    std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
    constexpr std::string_view kPrefix = "/cb/";
    // The length check comes first, so CRYPTO_memcmp reads exactly state.size() bytes of both;
    // with a 64-digit state the path must be 68 characters.
    if (!path.starts_with(kPrefix) || path.size() != kPrefix.size() + s_.state.size()) {
      return false;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(path.data() + kPrefix.size(), s_.state.data(), s_.state.size()) != 0) {
      return false;
    }
    if (r.method == "POST") {
      // A POST also needs the Origin to equal the web origin and a JSON content type.
      return r.origin == cloud().services().web_origin && is_json_content(r.content_type);
    }
    // Every method other than GET and POST fails here.
    return r.method == "GET";
  }

  HandOff extract(const LoopbackRequest& r) {
    HandOff out;
    if (r.method == "GET") {
      out.access = query_value(r.target, "access_token");
      out.refresh = query_value(r.target, "refresh_token");
    } else {
      // Parsing with exceptions off turns invalid JSON into a discarded value, which is not an
      // object, so the hand-off stays empty.
      auto doc = nlohmann::json::parse(r.body, nullptr, false);
      if (!doc.is_object()) return out;
      for (auto [key, slot] :
           {std::pair{"access_token", &out.access}, std::pair{"refresh_token", &out.refresh}}) {
        auto it = doc.find(key);
        // Missing or non-string values leave the field empty.
        if (it != doc.end() && it->is_string()) *slot = it->get<std::string>();
      }
    }
    return out;
  }

  // The auth service must know the token and answer the e-mail address the token claims:
  // a token made up by someone else is never stored as the session. Returns why the token
  // is not taken (the text of "sorv:signin-error"), or none when it is confirmed.
  std::optional<std::string> token_refusal(const std::string& token) {
    static constexpr const char* kRefused = "sign-in token refused";
    // Nothing was refused: the service could not be asked, and the user needs to know that
    // it is the connection, not the account.
    static constexpr const char* kUnconfirmed =
        "the sign-in service could not be reached to confirm the sign-in";
    // The e-mail the token claims, compared at the end with the address the service returns.
    auto claimed = token_email_claim(token);
    auto auth = cloud().services().auth;
    if (!claimed || !auth) {
      spdlog::warn("signin token refused: {}", claimed ? "no auth service" : "no e-mail claim");
      return kRefused;
    }
    UserLookup lookup;
    // lookup_user runs on the runtime's executor while .get() blocks this loopback thread; an
    // exception thrown by the lookup is rethrown by get() and reported as unconfirmed.
    try {
      lookup = asio::co_spawn(cloud().services().runtime->executor(), auth->lookup_user(token),
                              asio::use_future)
                   .get();
    } catch (const std::exception& e) {
      spdlog::warn("signin token not confirmed: lookup failed ({})", e.what());
      return kUnconfirmed;
    }
    // A failed lookup means unconfirmed; any other result that is not Found with a user and an
    // e-mail means refused.
    if (lookup.kind == UserLookup::Kind::Failed) {
      spdlog::warn("signin token not confirmed: lookup failed ({})",
                   lookup.error ? fmt_app_error(*lookup.error) : std::string("no answer"));
      return kUnconfirmed;
    }
    if (lookup.kind != UserLookup::Kind::Found || !lookup.user || !lookup.user->email) {
      spdlog::warn("signin token refused: the auth service does not know it");
      return kRefused;
    }
    if (ascii_lowercase(trim_unicode(*lookup.user->email)) != *claimed) {
      spdlog::warn("signin token refused: the e-mail does not match the account");
      return kRefused;
    }
    return std::nullopt;
  }

  // Shown, restored, put in front for a moment, focused and marked for attention.
  void raise_main_window() {
    // Nothing happens without a shell or a "main" window; the result of each step below is
    // ignored.
    auto shell = cloud().services().shell;
    if (!shell || !shell->window_exists("main")) return;
    (void)shell->show_window("main");
    (void)shell->unminimize_window("main");
    (void)shell->set_always_on_top("main", true);
    (void)shell->focus_window("main");
    (void)shell->set_always_on_top("main", false);
    (void)shell->request_user_attention("main");
  }

  // A 204 allowing the web origin to POST with a Content-Type header, the only header its JSON
  // hand-off needs.
  LoopbackReply preflight() {
    LoopbackReply reply;
    reply.status = 204;
    reply.headers = {{"Access-Control-Allow-Origin", cloud().services().web_origin},
                     {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                     {"Access-Control-Allow-Headers", "Content-Type"}};
    return reply;
  }
  // A 200-style HTML reply; the status is left at LoopbackReply's default.
  LoopbackReply page(std::string html) {
    LoopbackReply reply;
    reply.content_type = "text/html; charset=utf-8";
    reply.body = std::move(html);
    return reply;
  }
  LoopbackReply failure_page() { return page(signin_failure_page(lang())); }
  // The JSON answer carries the CORS origin so the web site can read whether the hand-off was
  // taken.
  LoopbackReply json_answer(bool ok) {
    LoopbackReply reply;
    reply.content_type = "application/json";
    reply.body = ok ? R"({"ok":true})" : R"({"ok":false})";
    reply.headers = {{"Access-Control-Allow-Origin", cloud().services().web_origin}};
    return reply;
  }
  // The refusal matches the transport: JSON for the web site's POST, a page for the browser's GET.
  LoopbackReply refusal(bool post) { return post ? json_answer(false) : failure_page(); }

  AttemptSetup s_;
};

// A 204 reply gets neither Content-Type nor body.
CallbackAnswer to_answer(const LoopbackReply& reply) {
  CallbackAnswer answer;
  answer.status = reply.status;
  answer.headers = reply.headers;
  if (reply.status != 204) {
    answer.headers.emplace_back("Content-Type", reply.content_type);
    answer.body = reply.body;
  }
  return answer;
}

// One thread serves every connection, each with a whole-request deadline: slow or silent
// connections cannot hold the browser's hand-off up.
std::unique_ptr<CallbackServer> make_callback_server(std::shared_ptr<SigninAttempt> attempt) {
  // Copies the request into a LoopbackRequest, delivers it to the attempt and returns a poll the
  // server calls until the LoopbackThread has set the reply.
  auto handler = [attempt](CallbackRequest req) -> CallbackServer::AnswerPoll {
    LoopbackRequest r;
    r.method = std::move(req.method);
    r.target = std::move(req.target);
    r.host = req.header("Host");
    r.origin = req.header("Origin");
    r.content_type = req.header("Content-Type");
    r.body = std::move(req.body);
    // Held through a shared_ptr so the copyable poll closure can own the future.
    auto answer = std::make_shared<std::future<LoopbackReply>>(attempt->deliver(std::move(r)));
    return [answer]() -> std::optional<CallbackAnswer> {
      // wait_for(0s) only checks readiness, so a poll never blocks the server's thread.
      if (answer->wait_for(0s) != std::future_status::ready) return std::nullopt;
      return to_answer(answer->get());
    };
  };
  CallbackServerLimits limits;
  limits.max_body = kMaxHandOffBytes;
  // The tokens in the address must not travel on as the Referer of the next page.
  return std::make_unique<CallbackServer>(
      handler, std::vector<std::pair<std::string, std::string>>{{"Referrer-Policy", "no-referrer"}},
      limits);
}

}  // namespace

// ---- public functions ----

const char* provider_name(SigninProvider provider) {
  // A value outside the enum gives an empty name.
  switch (provider) {
    case SigninProvider::Google:
      return "google";
    case SigninProvider::Microsoft:
      return "microsoft";
    case SigninProvider::Apple:
      return "apple";
  }
  return "";
}

// Spanish picks localized paths and adds lang=es only on the sign-in page; the callback is
// percent-encoded. Example: Spanish create page gives "<origin>/auth/crear-cuenta/?cb=<encoded
// callback>", with "&provider=<name>" appended when a provider is given.
std::string signin_url(std::string_view web_origin, SigninPage page,
                       std::optional<SigninProvider> provider, std::string_view ui_language,
                       std::string_view callback) {
  const bool spanish = ui_language == "es";
  std::string_view path;
  if (page == SigninPage::Signin) {
    path = spanish ? "/auth/signin/?lang=es&" : "/auth/signin/?";
  } else {
    path = spanish ? "/auth/crear-cuenta/?" : "/auth/create/?";
  }
  std::string url = fmt::format("{}{}cb={}", web_origin, path, percent_encode(callback));
  if (provider) url += fmt::format("&provider={}", provider_name(*provider));
  return url;
}

std::shared_ptr<PortProbe> make_socket_port_probe() {
  return std::make_shared<SocketPortProbe>();
}

// TCP on both families, then UDP on both; && stops at the first family that fails.
bool port_is_free(PortProbe& probe, std::uint16_t port) {
  return bind_passes(probe.bind_error(Transport::Tcp, Family::V6, port), Family::V6) &&
         bind_passes(probe.bind_error(Transport::Tcp, Family::V4, port), Family::V4) &&
         udp_is_free(probe, port);
}

// The high 32 bits of r×10000 scale r to 0–9999, offset to 15000–24999; draws whose low 32 bits
// are at or above 4294960000 are retried. Example: r = 2^31 gives product 2^31×10000, low bits 0,
// high bits 5000, so port 20000.
std::uint16_t draw_port(const std::function<std::uint32_t()>& random32) {
  while (true) {
    const std::uint64_t product = std::uint64_t{random32()} * 10000u;
    if (static_cast<std::uint32_t>(product) < 4294960000u) {
      return static_cast<std::uint16_t>(15000 + (product >> 32));
    }
  }
}

// Up to 10 random draws, then up to 10 kernel-assigned TCP ports (IPv6 first, IPv4 if that gives
// none), which must also be free for UDP; none after all 20 tries fail.
std::optional<std::uint16_t> pick_signin_port(PortProbe& probe,
                                              const std::function<std::uint32_t()>& random32) {
  for (int i = 0; i < 10; ++i) {
    const std::uint16_t port = draw_port(random32);
    if (port_is_free(probe, port)) return port;
  }
  for (int i = 0; i < 10; ++i) {
    auto port = probe.assigned_tcp_port(Family::V6);
    if (!port) port = probe.assigned_tcp_port(Family::V4);
    if (port && udp_is_free(probe, *port)) return port;
  }
  return std::nullopt;
}

// Falls back to std::random_device when RAND_bytes does not return 1.
std::uint32_t strong_random32() {
  std::uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) {
    std::random_device device;
    value = device();
  }
  return value;
}

std::string signin_success_page(std::string_view ui_language) {
  const auto texts = success_texts(ui_language);
  std::string html = kSuccessTemplate;
  replace_all(html, "{{HEADING}}", texts.heading);
  replace_all(html, "{{BODY}}", texts.body);
  replace_all(html, "{{HINT}}", texts.hint);
  return html;
}

std::string signin_failure_page(std::string_view ui_language) {
  const auto texts = failure_texts(ui_language);
  std::string html = kFailureTemplate;
  replace_all(html, "{{TITLE}}", texts.title);
  replace_all(html, "{{BODY}}", texts.body);
  return html;
}

Result<void> start_signin(Cloud& cloud, SigninPage page, std::optional<SigninProvider> provider) {
  const auto& services = cloud.services();
  // A probe from the services takes precedence over real sockets.
  auto probe = services.ports ? services.ports : make_socket_port_probe();
  auto port = pick_signin_port(*probe, strong_random32);
  if (!port) return fail(AppError::other("no free port for sign-in loopback"));

  AttemptSetup setup;
  setup.cloud = &cloud;
  setup.port = *port;
  setup.state = new_state();
  // The state travels in the callback path, which addressed_to_us checks on each request.
  const std::string callback = fmt::format("http://127.0.0.1:{}/cb/{}", *port, setup.state);
  const std::string url =
      signin_url(services.web_origin, page, provider, cloud.ui_language(), callback);

  setup.attempt = std::make_shared<SigninAttempt>();
  setup.server = make_callback_server(setup.attempt);
  // errno is cleared so a bind failure that sets none reports "the address is in use" rather than
  // an older errno.
  errno = 0;
  if (!setup.server->bind("127.0.0.1", *port)) {
    const int err = errno;
    return fail(AppError::other(fmt::format("bind loopback {}: {}", *port,
                                            err ? std::strerror(err) : "the address is in use")));
  }

  // The generation is advanced only after the bind succeeds, so a start that fails earlier leaves
  // any running attempt current.
  setup.generation = cloud.advance_signin_generation();
  const std::uint64_t generation = setup.generation;
  auto attempt = setup.attempt;
  try {
    // The runner lives in a shared_ptr owned by the thread's lambda; the cloud takes the thread
    // with the attempt and its generation.
    std::thread thread(
        [runner = std::make_shared<LoopbackThread>(std::move(setup))] { runner->run(); });
    cloud.adopt_signin_thread(attempt, std::move(thread), generation);
  } catch (const std::system_error& e) {
    return fail(AppError::other(fmt::format("spawn signin thread: {}", e.what())));
  }

  // Without a URL launcher the open counts as failed.
  auto opened = services.open_url ? services.open_url(url)
                                  : Result<void>(fail(AppError::other("no URL launcher")));
  if (!opened) {
    // The attempt stays current: the page shows the address, and the user can open it in a
    // browser by hand and finish the sign-in there.
    cloud.emit("sorv:signin-address", url);
    return fail(AppError::other(fmt::format("open browser: {}", fmt_app_error(opened.error()))));
  }
  return {};
}

// Advancing the generation is the whole cancel: the running thread ends at its next current()
// check.
void cancel_signin(Cloud& cloud) {
  cloud.advance_signin_generation();
}

}  // namespace sorv_lib::cloud
