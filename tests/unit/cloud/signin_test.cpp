// The browser sign-in hand-off: the sign-in address, the port draw, the pages, and the
// callback server driven over real HTTP on loopback with the stand-in auth service.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <regex>
#include <thread>

#include "cloud/signin.h"
#include "unit/cloud/cloud_fixture.h"

namespace sorv_test {
namespace {

using namespace std::chrono_literals;
using sorv_lib::fmt_app_error;
namespace cloud = sorv_lib::cloud;
using cloud::Family;
using cloud::SigninPage;
using cloud::SigninProvider;
using cloud::Transport;

// Each case gives the path and query expected ahead of the encoded callback. The Spanish sign-in
// page carries lang=es, while the French and Japanese ones carry none. The Spanish create page
// takes its own path instead of a lang parameter. A provider, when given, is appended after the
// callback as &provider= with the text provider_name gives for it.
TEST(SigninUrl, PageLanguageAndProviderChooseTheAddress) {
  struct Case {
    SigninPage page;
    std::optional<SigninProvider> provider;
    const char* lang;
    const char* url;
  };
  const std::string cb = "http%3A%2F%2F127.0.0.1%3A15001%2Fcb%2Fab";
  const Case cases[] = {
      {SigninPage::Signin, std::nullopt, "fr", "/auth/signin/?cb="},
      {SigninPage::Signin, std::nullopt, "es", "/auth/signin/?lang=es&cb="},
      {SigninPage::Create, SigninProvider::Apple, "es", "/auth/crear-cuenta/?cb="},
      {SigninPage::Create, SigninProvider::Google, "en", "/auth/create/?cb="},
      {SigninPage::Signin, SigninProvider::Microsoft, "ja", "/auth/signin/?cb="},
  };
  for (const auto& c : cases) {
    std::string expected = std::string("https://web.example") + c.url + cb;
    if (c.provider) expected += std::string("&provider=") + cloud::provider_name(*c.provider);
    EXPECT_EQ(cloud::signin_url("https://web.example", c.page, c.provider, c.lang,
                                "http://127.0.0.1:15001/cb/ab"),
              expected);
  }
}

// Answers each probe from a table: errno by (transport, family), and the ports it hands out.
class ScriptedProbe final : public cloud::PortProbe {
 public:
  // errno for each probe of a transport and family on any port; a pair left out answers 0, which
  // counts as a successful bind.
  std::map<std::pair<Transport, Family>, int> errors;
  std::map<std::uint16_t, int> busy;  // port -> errno for every probe of it
  // Ports handed out by assigned_tcp_port in order, each consumed once.
  std::vector<std::uint16_t> assigned;
  int probes = 0;

  // A busy entry for the port wins over the family table whatever transport and family are asked;
  // only then does the table, or 0, answer.
  int bind_error(Transport t, Family f, std::uint16_t port) override {
    ++probes;
    if (auto it = busy.find(port); it != busy.end()) return it->second;
    auto it = errors.find({t, f});
    return it == errors.end() ? 0 : it->second;
  }
  // Returns nullopt once the list is used up, which is how pick_signin_port is made to run out of
  // assigned ports.
  std::optional<std::uint16_t> assigned_tcp_port(Family) override {
    if (assigned.empty()) return std::nullopt;
    auto port = assigned.front();
    assigned.erase(assigned.begin());
    return port;
  }
};

// The two bounds show the range: a draw of 0 gives 15000 and the largest 32-bit draw gives 24999,
// so 10000 ports.
TEST(SigninPort, DrawsAreUniformOverTheRange) {
  EXPECT_EQ(cloud::draw_port([] { return 0u; }), 15000);
  EXPECT_EQ(cloud::draw_port([] { return 0xFFFFFFFFu; }), 24999);
  // A value in the rejected tail (low half of r x 10000 at or above 4294960000) is drawn again.
  std::vector<std::uint32_t> values = {429496u, 429497u * 5u};
  // Hands out the scripted values front first, so the order in which draw_port asks is what gets
  // checked.
  auto next = [&] {
    auto v = values.front();
    values.erase(values.begin());
    return v;
  };
  // 429496 × 10000 = 4294960000 lands in the rejected tail and is drawn again. 2147485 × 10000 =
  // 21474850000 has a high 32-bit half of 5 and a low half of 13520, which is accepted, so the
  // port is 15000 + 5.
  EXPECT_EQ(cloud::draw_port(next), 15005);
  // Exactly two draws were taken.
  EXPECT_TRUE(values.empty());
}

// EAFNOSUPPORT and EADDRNOTAVAIL on IPv6, for both transports, leave the port free. EADDRINUSE on
// UDP over IPv4 or on TCP over IPv6 does not, so all four combinations are probed.
TEST(SigninPort, AMachineWithoutIpv6CanStillSignIn) {
  for (int err : {EAFNOSUPPORT, EADDRNOTAVAIL}) {
    ScriptedProbe probe;
    probe.errors[{Transport::Tcp, Family::V6}] = err;
    probe.errors[{Transport::Udp, Family::V6}] = err;
    EXPECT_TRUE(cloud::port_is_free(probe, 16000)) << err;
  }
  ScriptedProbe taken;
  taken.errors[{Transport::Udp, Family::V4}] = EADDRINUSE;
  EXPECT_FALSE(cloud::port_is_free(taken, 16000));
  ScriptedProbe v6_taken;
  v6_taken.errors[{Transport::Tcp, Family::V6}] = EADDRINUSE;
  EXPECT_FALSE(cloud::port_is_free(v6_taken, 16000));
}

// The constant draw 7 gives 15000 every time (7 × 10000 has a high half of 0), and the table
// refuses TCP over IPv4 on every port. The search therefore falls through to the assigned ports.
// 40001 falls to its busy entry, and 40002 is expected even though the table still refuses TCP
// over IPv4 there.
TEST(SigninPort, TenDrawsThenTenAssignedPortsThenNone) {
  ScriptedProbe probe;
  probe.errors[{Transport::Tcp, Family::V4}] = EADDRINUSE;  // every drawn port is taken
  probe.assigned = {40001, 40002};
  probe.busy[40001] = EADDRINUSE;  // UDP taken on the first assigned port
  auto port = cloud::pick_signin_port(probe, [] { return 7u; });
  EXPECT_EQ(port, 40002);

  ScriptedProbe none;
  none.errors[{Transport::Tcp, Family::V4}] = EADDRINUSE;
  // With every draw refused and no assigned ports, the result is empty rather than a port.
  EXPECT_FALSE(cloud::pick_signin_port(none, [] { return 7u; }));
}

// Italian has no texts of its own and gets the English ones. Every page keeps the English title,
// and no "{{" placeholder may be left unfilled in either page.
TEST(SigninPages, EachLanguageHasItsTexts) {
  struct Case {
    const char* lang;
    const char* success;
    const char* failure;
  };
  const Case cases[] = {
      {"en", "Done!", "Sign-in failed"},
      {"es", "¡Listo!", "No se pudo iniciar sesión"},
      {"fr", "C\u2019est fait\u00a0!", "Échec de la connexion"},
      {"de", "Schließen Sie diesen Tab", "Anmeldung fehlgeschlagen"},
      {"pt", "Pronto!", "Falha ao entrar"},
      {"ja", "完了しました", "サインインできませんでした"},
      {"it", "Done!", "Open Sorvanel and try again."},
  };
  for (const auto& c : cases) {
    const auto ok = cloud::signin_success_page(c.lang);
    const auto bad = cloud::signin_failure_page(c.lang);
    EXPECT_NE(ok.find(c.success), std::string::npos) << c.lang;
    EXPECT_NE(bad.find(c.failure), std::string::npos) << c.lang;
    EXPECT_NE(ok.find("<title>Signed in — Sorvanel</title>"), std::string::npos);
    EXPECT_EQ(ok.find("{{"), std::string::npos);
    EXPECT_EQ(bad.find("{{"), std::string::npos);
  }
}

// ---- the hand-off over HTTP ----

struct Callback {
  // Parsed from the opened URL; stays 0 when the URL did not match.
  int port = 0;
  std::string path;  // "/cb/{state}"
};

class SigninTest : public CloudFixture {
 protected:
  // A long deadline keeps attempts alive through each test; only the deadline test shortens it.
  void SetUp() override { services().signin.deadline = 30s; }

  // Starts a sign-in and reads the callback address out of the opened URL.
  Callback start(SigninPage page = SigninPage::Signin) {
    // The fixture records the URL the browser was asked to open; the last one belongs to this
    // attempt.
    auto started = cloud::start_signin(*cloud(), page, std::nullopt);
    EXPECT_TRUE(started) << (started ? "" : fmt_app_error(started.error()));
    auto urls = opened();
    return callback_of(urls.empty() ? "" : urls.back());
  }
  static Callback callback_of(const std::string& url) {
    std::smatch m;
    // Matches the encoded loopback callback with its port and a state of exactly 64 lowercase hex
    // digits. The state must be followed by "&" or the end, so a longer hex run does not match.
    std::regex cb(R"(cb=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2Fcb%2F([0-9a-f]{64})(&|$))");
    EXPECT_TRUE(std::regex_search(url, m, cb)) << url;
    // No match leaves a default Callback (port 0, empty path), which later requests fail against.
    if (m.empty()) return {};
    return {std::stoi(m[1]), "/cb/" + m[2].str()};
  }
  // The timeouts make a server that stops answering fail the request instead of hanging the test.
  static httplib::Client client(const Callback& cb) {
    httplib::Client c("127.0.0.1", cb.port);
    c.set_connection_timeout(2s);
    c.set_read_timeout(5s);
    return c;
  }
  // The default Origin is the one the server's CORS headers name in the preflight test; an empty
  // path means the attempt's own callback path.
  httplib::Result post(const Callback& cb, const std::string& body,
                       const std::string& origin = "http://127.0.0.1:1",
                       const std::string& path = "") {
    auto c = client(cb);
    httplib::Headers headers = {{"Origin", origin}};
    return c.Post(path.empty() ? cb.path : path, headers, body, "application/json");
  }
  // The refresh token is left out when empty, as in hand-offs that carry only an access token.
  std::string query(const std::string& access, const std::string& refresh = "") {
    std::string q = "?access_token=" + access;
    if (!refresh.empty()) q += "&refresh_token=" + refresh;
    return q;
  }
  // Whether anything still listens on the port.
  static bool listening(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1s);
    return static_cast<bool>(c.Get("/"));
  }
  void expect_nothing_stored() {
    EXPECT_FALSE(session_->access_token());
    EXPECT_TRUE(events("sorv:signin-success").empty());
  }
};

TEST_F(SigninTest, TheSiteNavigatingToTheCallbackSignsIn) {
  auto pair = auth_.issue(kAnn);
  auto cb = start();
  auto c = client(cb);
  // The browser's own favicon request gets the failure page with no-referrer. It does not end the
  // attempt, since the GET below still signs in.
  auto favicon = c.Get("/favicon.ico");  // a browser's own request: refused, still waiting
  ASSERT_TRUE(favicon);
  EXPECT_NE(favicon->body.find("Sign-in failed"), std::string::npos);
  EXPECT_EQ(favicon->get_header_value("Referrer-Policy"), "no-referrer");

  auto res = c.Get(cb.path + query(pair.access, pair.refresh));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("Done!"), std::string::npos);
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(session_->access_token(), pair.access);
  EXPECT_EQ(session_->refresh_token(), pair.refresh);
  // The browser gets its page first; the event and the raised window follow it.
  EXPECT_TRUE(eventually([&] {
    return !events("sorv:signin-success").empty() && shell_->window_calls().size() >= 6;
  }));
  EXPECT_EQ(events("sorv:signin-success").size(), 1u);
  // The main window is shown, restored, held above others, focused, released and flagged, in that
  // order.
  EXPECT_EQ(shell_->window_calls(),
            (std::vector<std::string>{"show main", "unminimize main", "keep_above main",
                                      "focus main", "no_keep_above main", "attention main"}));
  // The state is spent: the port closes.
  EXPECT_TRUE(eventually([&] { return !listening(cb.port); }));
}

// 40 connections that send their request a byte every 300 ms (never finishing it) hold the
// callback server neither up nor open: the browser's hand-off is answered at once, and each
// slow connection is closed at its request deadline.
TEST_F(SigninTest, SlowConnectionsDoNotHoldUpTheHandOff) {
  auto pair = auth_.issue(kAnn);
  auto cb = start();
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    // Raw sockets are used because they can send an unfinished request, which the HTTP client
    // cannot.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(cb.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The request stops inside a header value with no closing blank line, so the server can never
    // finish reading it.
    const std::string start_line = "GET " + cb.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    // MSG_NOSIGNAL turns a send on a socket the server has closed into an error instead of
    // SIGPIPE.
    ASSERT_GT(::send(fd, start_line.data(), start_line.size(), MSG_NOSIGNAL), 0);
    slow.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  std::atomic<int> closed{0};
  // A failed send marks that connection as closed by the server, counted once per socket.
  std::thread trickle([&] {
    std::vector<bool> open(slow.size(), true);
    // 100 rounds of 300 ms bound the thread to 30 s, the deadline SetUp gives the attempt.
    for (int round = 0; round < 100 && trickling; ++round) {  // at most 30 s
      std::this_thread::sleep_for(300ms);
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (open[i] && ::send(slow[i], "a", 1, MSG_NOSIGNAL) < 0) {
          open[i] = false;
          ++closed;
        }
      }
    }
  });

  auto c = client(cb);
  // Times the genuine hand-off, which must take under 1 s while 40 connections are stalled.
  const auto asked = std::chrono::steady_clock::now();
  auto res = c.Get(cb.path + query(pair.access, pair.refresh));
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_EQ(session_->access_token(), pair.access);
  // The attempt is over; every slow connection has been closed by the server.
  EXPECT_TRUE(eventually([&] { return closed.load() == static_cast<int>(slow.size()); }));
  // The thread is stopped before the sockets are closed, so it never sends on a descriptor number
  // that has been closed and reused.
  trickling = false;
  trickle.join();
  for (int fd : slow) ::close(fd);
}

TEST_F(SigninTest, TheSitePostsAfterItsPreflight) {
  auto pair = auth_.issue(kAnn);
  auto cb = start();
  auto c = client(cb);
  // The OPTIONS request carries no Origin header, yet the answer names the same fixed origin the
  // POST helper sends.
  auto pre = c.Options(cb.path);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:1");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Content-Type");

  // Only the access token is sent, so the refresh token stays unset and the JSON answer replaces
  // the HTML page.
  auto res = post(cb, nlohmann::json{{"access_token", pair.access}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:1");
  EXPECT_EQ(session_->access_token(), pair.access);
  EXPECT_FALSE(session_->refresh_token());
}

TEST_F(SigninTest, RequestsNotMeantForThisAttemptStoreNothing) {
  auto pair = auth_.issue(kAnn);
  const std::string token = nlohmann::json{{"access_token", pair.access}}.dump();
  auto cb = start();
  auto c = client(cb);
  std::string wrong_state = cb.path;
  // Flips the last hex digit ('0' becomes '1', anything else '0'), giving a well-formed state that
  // differs from the attempt's.
  wrong_state.back() = wrong_state.back() == '0' ? '1' : '0';

  std::vector<std::pair<std::string, httplib::Result>> answers;
  answers.emplace_back("another origin", post(cb, token, "https://evil.example"));
  answers.emplace_back("no origin", c.Post(cb.path, token, "application/json"));
  answers.emplace_back("form post",
                       c.Post(cb.path, {{"Origin", "http://127.0.0.1:1"}},
                              "access_token=" + pair.access, "application/x-www-form-urlencoded"));
  answers.emplace_back("wrong state", c.Get(wrong_state + query(pair.access)));
  answers.emplace_back("no state", c.Get("/cb" + query(pair.access)));
  answers.emplace_back("another path", c.Get("/other" + query(pair.access)));
  answers.emplace_back("wrong host", c.Get(cb.path + query(pair.access),
                                           {{"Host", "localhost:" + std::to_string(cb.port)}}));
  answers.emplace_back("token a number", post(cb, R"({"access_token":5})"));
  answers.emplace_back("not json", post(cb, "access_token"));
  // Every refusal answers 200 with the failure page rather than an error status.
  for (auto& [what, res] : answers) {
    ASSERT_TRUE(res) << what;
    EXPECT_EQ(res->status, 200) << what;
    EXPECT_NE(res->body.find("Sign-in failed"), std::string::npos) << what;
  }
  // The leading spaces would still parse as JSON, so the 413 comes from the body size alone: 70
  // KiB is over the limit.
  auto big = post(cb, std::string(70 * 1024, ' ') + token);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  expect_nothing_stored();

  // The attempt still waits, and its own hand-off still works.
  auto res = c.Get(cb.path + query(pair.access));
  ASSERT_TRUE(res);
  EXPECT_EQ(session_->access_token(), pair.access);
  // A second use of the state finds nobody.
  EXPECT_TRUE(eventually([&] { return !listening(cb.port); }));
}

TEST_F(SigninTest, ATokenTheAuthServiceRefusesIsNotStored) {
  auto user = auth_.user(kAnn);
  // Well-formed, claiming Ann's address, but never issued.
  const std::string forged = StandInAuth::access_token_for(user->id, kAnn, now() + 3600);
  // The token is well-formed but was never issued, so the auth service refuses it.
  auto cb = start();
  auto res = post(cb, nlohmann::json{{"access_token", forged}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":false})");
  expect_nothing_stored();
  EXPECT_EQ(events("sorv:signin-error"), std::vector<std::string>{"sign-in token refused"});

  // The attempt is over: the port closes.
  EXPECT_TRUE(eventually([&] { return !listening(cb.port); }));
}

TEST_F(SigninTest, ATokenTheAuthServiceCannotConfirmIsNotStoredAndSaysWhy) {
  auto pair = auth_.issue(kAnn);
  auto cb = start();
  // The service goes away after the attempt starts, so only the confirmation step fails.
  auth_.stop();  // the connection to the auth service is down
  auto res = post(cb, nlohmann::json{{"access_token", pair.access}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":false})");
  expect_nothing_stored();
  // Not "refused": the token may be good, the service could not be asked.
  EXPECT_EQ(
      events("sorv:signin-error"),
      std::vector<std::string>{"the sign-in service could not be reached to confirm the sign-in"});
}

TEST_F(SigninTest, ALaterStartOrACancelEndsTheAttemptSilently) {
  auto pair = auth_.issue(kAnn);
  auto first = start();
  // Starting again ends the first attempt and takes a different port; the generation counts both
  // starts.
  auto second = start(SigninPage::Create);
  EXPECT_NE(first.port, second.port);
  EXPECT_TRUE(eventually([&] { return !listening(first.port); }));
  EXPECT_EQ(cloud()->signin_generation(), 2u);

  cloud::cancel_signin(*cloud());
  EXPECT_TRUE(eventually([&] { return !listening(second.port); }));
  // A superseded or cancelled attempt emits no event at all, not even an error.
  EXPECT_TRUE(shell_->events.events().empty());
  expect_nothing_stored();
  (void)pair;
}

// The attempt's thread sleeps without a time limit until it is woken: a newer attempt or a
// cancel that came between the attempt taking its number and being kept must still wake it.
TEST_F(SigninTest, AnAttemptOvertakenBeforeItIsKeptIsWokenAtOnce) {
  auto attempt = std::make_shared<cloud::SigninAttempt>();
  // Taking a number, then cancelling before the attempt is adopted, reproduces the window the
  // comment above describes.
  const auto generation = cloud()->advance_signin_generation();
  cloud::cancel_signin(*cloud());
  cloud()->adopt_signin_thread(attempt, std::thread([] {}), generation);
  EXPECT_FALSE(attempt->next(std::chrono::hours(1)));  // returns at once, with no request
}

TEST_F(SigninTest, TheDeadlineEndsTheAttemptWithAnError) {
  // 150 ms lets the attempt expire while the test waits.
  services().signin.deadline = 150ms;
  auto cb = start();
  EXPECT_TRUE(eventually([&] { return !events("sorv:signin-error").empty(); }));
  EXPECT_EQ(events("sorv:signin-error"), std::vector<std::string>{"sign-in timed out"});
  EXPECT_TRUE(eventually([&] { return !listening(cb.port); }));
}

TEST_F(SigninTest, ABrowserThatCannotOpenLeavesTheAddressToOpenByHand) {
  open_fails_ = true;
  // The browser fails to open, so start_signin reports an error, but the attempt it began stays
  // alive.
  auto r = cloud::start_signin(*cloud(), SigninPage::Signin, SigninProvider::Google);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_app_error(r.error()), "open browser: no browser here");
  ASSERT_EQ(opened().size(), 1u);
  // The provider parameter comes last in the address.
  EXPECT_TRUE(opened()[0].ends_with("&provider=google"));
  // The page gets the address, and the attempt behind it still listens: the address opened
  // by hand signs in.
  EXPECT_EQ(events("sorv:signin-address"), std::vector<std::string>{opened()[0]});
  EXPECT_EQ(cloud()->signin_generation(), 1u);
  auto pair = auth_.issue(kAnn);
  const Callback cb = callback_of(opened()[0]);
  auto res = client(cb).Get(cb.path + query(pair.access, pair.refresh));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(session_->access_token(), pair.access);
  EXPECT_TRUE(eventually([&] { return !events("sorv:signin-success").empty(); }));
}

// The probe refuses TCP over IPv4 on every port and has no assigned ports, so no port is found.
// The generation stays 0, and no browser is opened.
TEST_F(SigninTest, NoFreePortStartsNothing) {
  auto probe = std::make_shared<ScriptedProbe>();
  probe->errors[{Transport::Tcp, Family::V4}] = EADDRINUSE;
  services().ports = probe;
  auto r = cloud::start_signin(*cloud(), SigninPage::Signin, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_app_error(r.error()), "no free port for sign-in loopback");
  EXPECT_EQ(cloud()->signin_generation(), 0u);
  EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace sorv_test
