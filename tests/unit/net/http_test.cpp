/*
 * Tests `HttpClient` against a local `StandInServer` that records every request and answers with
 * canned replies. It covers default and per-request headers, bodies made of pieces, redirects,
 * total and per-request timeouts, body caps, a bound local address, rejected headers, many threads
 * on one client and the coroutine wrapper. The Roots suite has a bash script make throwaway
 * certificates with the openssl tool once and keeps them in a static temporary directory shared by
 * its tests. Those tests check that `load_os_roots` keeps only roots fit for server authentication
 * and that `ExtraRoots` reads its store once. A real TLS handshake against `openssl s_server` then
 * shows the filter decides trust.
 */
#include "net/http.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "platform/memory/memory_user_root_store.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

// Passed to posix_spawnp so the spawned openssl runs with this process's environment.
extern char** environ;

namespace sorv_lib {
namespace {

using namespace std::chrono_literals;
using sorv_test::Reply;
using sorv_test::StandInServer;

// Builds from the given builder, or the stock one. A build error is recorded as a test failure.
HttpClient client_with(HttpClientBuilder builder = http_client_builder()) {
  auto client = builder.build();
  EXPECT_TRUE(client.has_value());
  return *client;
}

TEST(HttpClient, SendsTheDefaultsAndNoUserAgent) {
  StandInServer server;
  server.on("POST", "/echo",
            Reply::json(201, {{"ok", true}}).with_header("Date", "Mon, 14 Dec 2026 10:00:00 GMT"));
  auto client = client_with(http_client_builder().default_header("apikey", "k1"));
  auto answer = client.send(
      {"POST", server.url() + "/echo?x=1", {{"content-type", "application/json"}}, R"({"a":1})"});
  ASSERT_TRUE(answer) << fmt_app_error(answer.error());
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  EXPECT_EQ(answer->header("date"), "Mon, 14 Dec 2026 10:00:00 GMT");

  auto seen = server.requests("POST", "/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept"), "*/*");
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(seen[0].header("apikey"), "k1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].param("x"), "1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

// A request header with the same name as a default replaces it. A POST with an empty body gets no
// Content-Type at all.
TEST(HttpClient, RequestHeadersOverrideDefaultsAndBodylessPostHasNoFormType) {
  StandInServer server;
  server.on("POST", "/p", Reply::json(200, nlohmann::json::object()));
  auto client = client_with(http_client_builder().default_header("Accept", "text/plain"));
  ASSERT_TRUE(client.send({"POST", server.url() + "/p", {{"Accept", "application/json"}}, ""}));
  auto seen = server.requests("POST", "/p");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
}

// A body made of pieces goes as one body of their exact length, as often as it is sent (a
// retry sends the same request again), without the pieces being joined first.
TEST(HttpClient, ABodyOfPiecesGoesWholeEachTimeItIsSent) {
  StandInServer server;
  server.on("POST", "/upload", Reply::json(200, nlohmann::json::object()));
  auto client = client_with(http_client_builder());
  auto big = std::make_shared<const std::string>(300'000, 'x');
  auto head = std::make_shared<const std::string>("head|");
  HttpRequest request{"POST", server.url() + "/upload", {{"Content-Type", "application/x"}}, ""};
  // Each piece pairs an owner with a view of its bytes. A null owner is allowed for views of
  // literals, and the empty piece adds nothing, so the length is 5 + 300000 + 0 + 5.
  request.body_pieces = {{head, *head}, {big, *big}, {nullptr, ""}, {nullptr, "|tail"}};
  for (int attempt = 0; attempt < 2; ++attempt) ASSERT_TRUE(client.send(request));
  const auto seen = server.requests("POST", "/upload");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    // Both sends carry the full fixed length and no chunked encoding, so the pieces can be sent
    // again on a retry.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(5 + 300'000 + 5));
    EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);
    EXPECT_TRUE(r.body == "head|" + *big + "|tail");
  }
}

// From /r1 it takes ten redirects to reach /r11, and the body arrives. From /r0 it would take
// eleven, so the send fails with an Http error instead of returning the last 302.
TEST(HttpClient, FollowsAtMostTenRedirects) {
  StandInServer server;
  for (int i = 0; i < 11; ++i) {
    server.on("GET", "/r" + std::to_string(i),
              Reply::text(302, "").with_header("Location", "/r" + std::to_string(i + 1)));
  }
  server.on("GET", "/r11", Reply::text(200, "end"));
  auto client = client_with();
  auto ten = client.send({"GET", server.url() + "/r1", {}, ""});
  ASSERT_TRUE(ten) << fmt_app_error(ten.error());
  EXPECT_EQ(ten->body, "end");
  auto eleven = client.send({"GET", server.url() + "/r0", {}, ""});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind(), AppError::Kind::Http);
}

// With `no_redirects`, each 3xx comes back as a successful answer with its own status. `elsewhere`
// records nothing, so the upload body is never sent on to the Location.
TEST(HttpClient, WithoutRedirectsA3xxComesBackAsItIs) {
  StandInServer server;
  StandInServer elsewhere;
  elsewhere.on("POST", "/up", Reply::text(200, "taken"));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server.queue("POST", "/up",
                 Reply::text(status, "moved").with_header("Location", elsewhere.url() + "/up"));
    auto answer = client_with(http_client_builder().no_redirects())
                      .send({"POST", server.url() + "/up", {}, "the recording"});
    ASSERT_TRUE(answer) << fmt_app_error(answer.error());
    EXPECT_EQ(answer->status, status);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A 100 ms client timeout against a 600 ms reply fails as an Http error. A refused connection to
// port 1 fails the same way, with a message that starts with "http: ".
TEST(HttpClient, TotalTimeoutAndTransportFailuresAreHttpErrors) {
  StandInServer server;
  server.on("GET", "/slow", Reply::text(200, "late").after(600ms));
  auto client = client_with(http_client_builder().timeout(100ms));
  auto slow = client.send({"GET", server.url() + "/slow", {}, ""});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), AppError::Kind::Http);

  auto refused = client_with().send({"GET", "http://127.0.0.1:1/", {}, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Http);
  EXPECT_TRUE(fmt_app_error(refused.error()).starts_with("http: "));
}

TEST(HttpClient, RequestLimitReplacesTheClientsAndBodyCapKeepsTheStatus) {
  StandInServer server;
  server.on("GET", "/slow", Reply::text(200, "late").after(400ms));
  server.on("GET", "/big", Reply::text(503, std::string(300'000, 'x')));
  auto client = client_with(http_client_builder().timeout(5s));
  HttpRequest slow{"GET", server.url() + "/slow", {}, ""};
  // The request's own 100 ms limit wins over the client's 5 s, so the 400 ms reply times out.
  slow.timeout = 100ms;
  auto late = client.send(slow);
  ASSERT_FALSE(late);
  EXPECT_NE(fmt_app_error(late.error()).find("timed out"), std::string::npos);

  struct Case {
    std::optional<std::size_t> cap;
    std::size_t kept;
    bool truncated;
  };
  // No cap keeps all 300000 bytes. A cap of 1000 keeps 1000 and marks the body truncated. A cap
  // equal to the body's size is not a truncation. The 503 status comes back in every case.
  for (auto c : {Case{std::nullopt, 300'000, false}, Case{1000, 1000, true},
                 Case{300'000, 300'000, false}}) {
    HttpRequest big{"GET", server.url() + "/big", {}, ""};
    big.max_body = c.cap;
    auto answer = client.send(big);
    ASSERT_TRUE(answer) << fmt_app_error(answer.error());
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body.size(), c.kept);
    EXPECT_EQ(answer->truncated, c.truncated);
  }
}

// A client bound to 0.0.0.0 reaches IPv4 peers only.
TEST(HttpClient, LocalAddressOfIpv4OnlyRefusesAnIpv6Peer) {
  // Building a server on ::1 throws where the host has no IPv6 loopback, and the test is then
  // skipped.
  std::unique_ptr<StandInServer> v6;
  try {
    v6 = std::make_unique<StandInServer>("::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  v6->on("GET", "/x", Reply::text(200, "six"));
  StandInServer v4;
  v4.on("GET", "/x", Reply::text(200, "four"));
  auto any = client_with();
  auto four_only = client_with(http_client_builder().local_address("0.0.0.0"));
  auto direct = any.send({"GET", v6->url() + "/x", {}, ""});
  ASSERT_TRUE(direct) << fmt_app_error(direct.error());
  EXPECT_EQ(direct->body, "six");
  EXPECT_FALSE(four_only.send({"GET", v6->url() + "/x", {}, ""}));
  auto ok = four_only.send({"GET", v4.url() + "/x", {}, ""});
  ASSERT_TRUE(ok) << fmt_app_error(ok.error());
  EXPECT_EQ(ok->body, "four");
}

// A CR or LF in any header value stops the send before a connection is made. The error names the
// header but not its value. A default header with a line break makes `build` fail.
TEST(HttpClient, HeaderWithLineBreakIsRefusedBeforeSending) {
  StandInServer server;
  auto client = client_with();
  for (const std::string bad : {"tok\r\nX-Evil: 1", "tok\nX", "tok\r"}) {
    auto r = client.send({"GET", server.url() + "/x", {{"Authorization", "Bearer " + bad}}, ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_app_error(r.error()),
              "header \"Authorization\" holds a line break; the request was not sent");
    EXPECT_EQ(fmt_app_error(r.error()).find("tok"), std::string::npos);  // no secret echoed
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(http_client_builder().default_header("apikey", "a\nb").build());
}

TEST(HttpClient, ManyThreadsThroughOneClientAreAllAnsweredOverReusedConnections) {
  // Each transfer has a handle of its own; handles keep their connections between transfers.
  constexpr int kThreads = 8;
  constexpr int kRequests = 200;
  StandInServer server;
  // The reply echoes the request's id and body, so each thread can tell its own answer from
  // another's.
  server.on("POST", "/telemetry/event", [](const sorv_test::RecordedRequest& r) {
    return Reply::text(200, r.param("id").value_or("?") + "|" + r.body);
  });
  auto client = client_with(http_client_builder().timeout(30s));
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto r = client.send({"POST",
                              server.url() + "/telemetry/event?id=" + id,
                              {{"content-type", "application/json"}},
                              "{\"n\":" + id + "}"});
        // The answer is the one to this request, not to another thread's.
        if (r && r->status == 200 && r->body == id + "|{\"n\":" + id + "}") ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kRequests);
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kRequests));
  // At most one connection per handle, and no more handles than transfers at once.
  EXPECT_LE(server.connections(), static_cast<size_t>(kThreads));
  EXPECT_GE(server.connections(), 1u);
}

// `send_async` runs on the runtime's executor, and `future.get()` blocks until the coroutine has
// finished with the answer.
TEST(HttpClient, SendAsyncResumesTheCoroutineWithTheAnswer) {
  StandInServer server;
  server.on("GET", "/a", Reply::text(200, "async"));
  Runtime runtime(2, 2);
  auto client = client_with();
  auto future = asio::co_spawn(runtime.executor(),
                               send_async(runtime, client, {"GET", server.url() + "/a", {}, ""}),
                               asio::use_future);
  auto r = future.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "async");
}

// ---- extra roots ----

// Certificates made once for the whole suite with the openssl tool.
class Roots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new sorv_test::TempDir();
    const std::string d = dir_->path().string();
    const std::string script = R"(set -e
cd ")" + d + R"("
openssl ecparam -name prime256v1 -genkey -noout -out ca.key 2>/dev/null
openssl ecparam -name prime256v1 -genkey -noout -out srv.key 2>/dev/null
root() { openssl req -x509 -new -key ca.key -subj "/CN=Sorvanel Test Root" -days 2 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" "$@" \
  2>/dev/null; }
root -out root_server.pem -addext "extendedKeyUsage=serverAuth,clientAuth"
root -out root_code.pem -addext "extendedKeyUsage=codeSigning"
root -out root_any.pem -addext "extendedKeyUsage=anyExtendedKeyUsage"
root -out root_plain.pem
for c in root_server root_code root_any root_plain; do openssl x509 -in $c.pem -outform DER -out $c.der; done
openssl req -new -key srv.key -subj "/CN=127.0.0.1" -out srv.csr 2>/dev/null
printf "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n" > srv.ext
openssl x509 -req -in srv.csr -CA root_server.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile srv.ext -out srv.pem 2>/dev/null
)";
    const std::string path = d + "/make.sh";
    sorv_test::write_file(path, script);
    // `set -e` stops the script at the first failing openssl step, and `system` returns 0 only
    // when bash exits 0.
    ok_ = std::system(("bash " + path).c_str()) == 0;
  }
  // Runs once after the last Roots test; deleting the TempDir removes the keys and certificates.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the test certificates"; }

  static std::string der(const std::string& name) {
    return sorv_test::read_file(dir_->path() / (name + ".der"));
  }
  static std::filesystem::path file(const std::string& name) { return dir_->path() / name; }

  static inline sorv_test::TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

// The code-signing root is skipped and the non-certificate counted unparseable. A root with no
// extended key usage, or with anyExtendedKeyUsage, is kept.
TEST_F(Roots, KeepsOnlyCertificatesThatMayAuthenticateServers) {
  platform::MemoryUserRootStore store({der("root_code"), der("root_server"), "not a certificate",
                                       der("root_plain"), der("root_any")});
  RootLoadCounts counts;
  auto roots = load_os_roots(store, &counts);
  EXPECT_EQ(counts.loaded, 3);
  EXPECT_EQ(counts.skipped, 1);
  EXPECT_EQ(counts.unparseable, 1);
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], der("root_server"));  // store order kept
  EXPECT_EQ(roots[1], der("root_plain"));
  EXPECT_EQ(roots[2], der("root_any"));
  // A certificate with trailing bytes is no certificate either.
  platform::MemoryUserRootStore trailing({der("root_server") + "x"});
  // The same `counts` is reused; the next test shows each call resets it, so the 1 comes from this
  // call alone.
  load_os_roots(trailing, &counts);
  EXPECT_EQ(counts.unparseable, 1);
}

// Counts that start at 9 come back zero, so a call resets them before counting. A store whose
// opening fails yields no roots and no error.
TEST_F(Roots, EmptyOrUnopenableStoreGivesNoRoots) {
  platform::MemoryUserRootStore empty;
  RootLoadCounts counts{9, 9, 9};
  EXPECT_TRUE(load_os_roots(empty, &counts).empty());
  EXPECT_EQ(counts.loaded + counts.skipped + counts.unparseable, 0);

  platform::MemoryUserRootStore broken({der("root_server")});
  broken.set_open_error("access denied");
  EXPECT_TRUE(load_os_roots(broken).empty());

  auto linux_store = platform::make_linux_user_root_store();
  EXPECT_TRUE(load_os_roots(*linux_store).empty());
}

// Eight threads call `get` at once, and the store reports one read, so the first load is shared
// rather than repeated.
TEST_F(Roots, ListIsReadOnceWhenManyThreadsAskFirst) {
  auto store =
      std::make_shared<platform::MemoryUserRootStore>(std::vector<std::string>{der("root_server")});
  ExtraRoots roots(store);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_EQ(roots.get().size(), 1u); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->reads(), 1);
}

// `openssl s_server` on a free loopback port, serving the test certificate chain.
class TlsServer {
 public:
  TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string c = cert.string(), k = key.string();
    std::vector<std::string> args = {
        "openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert", c, "-key", k};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[256];
    while (pid_ > 0 && std::fgets(line, sizeof line, f)) {
      std::string s(line);
      auto at = s.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos) {
        port_ = std::atoi(s.c_str() + at + 17);
        break;
      }
    }
    // The read end stays open for the server's lifetime, so its later output does not go to a
    // closed pipe.
    reader_ = f;
  }
  // SIGTERM stops the server, and waitpid reaps it before the pipe is closed.
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_) std::fclose(reader_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* reader_ = nullptr;
};

// `get` passes a store's certificates through `load_os_roots` and adds each kept one as a root to
// a fresh client. `-www` makes s_server answer a GET with status 200. With the code-signing root
// filtered out, and with no roots at all, the issuer is unknown and the send fails.
TEST_F(Roots, TlsConnectionSucceedsOnlyWithTheQualifyingRoot) {
  TlsServer server(file("srv.pem"), file("srv.key"));
  ASSERT_GT(server.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto get = [&](const std::vector<std::string>& stored) {
    platform::MemoryUserRootStore store(stored);
    auto builder = HttpClientBuilder().timeout(5s);
    for (const auto& der : load_os_roots(store)) builder.add_root_certificate(der);
    auto client = builder.build();
    EXPECT_TRUE(client);
    return client->send({"GET", url, {}, ""});
  };
  auto trusted = get({der("root_server")});
  ASSERT_TRUE(trusted) << fmt_app_error(trusted.error());
  EXPECT_EQ(trusted->status, 200);

  // The same key and name, but only for code signing: filtered out, so the server is unknown.
  auto code_only = get({der("root_code")});
  ASSERT_FALSE(code_only);
  EXPECT_EQ(code_only.error().kind(), AppError::Kind::Http);
  EXPECT_FALSE(get({}));
}

}  // namespace
}  // namespace sorv_lib
