// Provider keys, their test against the stand-in providers and the connection test against
// the stand-in backend, through the dispatcher.
#include <openssl/sha.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "commands/key_commands.h"
#include "dictation/relay.h"
#include "support/faulty_front.h"
#include "support/stand_in_server.h"
#include "unit/commands/command_fixture.h"

using nlohmann::json;
using sorv_test::Reply;
using sorv_test::StandInProvider;
using namespace std::chrono_literals;

namespace {

constexpr const char* kService = "app.sorv.dictation";

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

class KeyCommandsTest : public sorv_test::CommandFixture {
 protected:
  KeyCommandsTest() {
    state->relay = &relay_;
    state->provider_hosts = {groq_.url(), openai_.url(), anthropic_.url()};
  }

  std::optional<std::string> stored(const std::string& account) {
    return *mem.credentials->get(kService, account);
  }
  void store_key(const std::string& account, const std::string& key) {
    ASSERT_TRUE(mem.credentials->set(kService, account, key));
  }
  void use_backend(std::optional<std::string> url) {
    change_settings([&](sorv_lib::Settings& s) { s.proxy_url = std::move(url); });
  }

  sorv_lib::Relay relay_;
  StandInProvider groq_{StandInProvider::Kind::Groq, "gsk-good"};
  StandInProvider openai_{StandInProvider::Kind::OpenAi, "sk-good"};
  StandInProvider anthropic_{StandInProvider::Kind::Anthropic, "sk-ant-good"};
  sorv_test::StandInBackend backend_;
};

// ---- storing keys -----------------------------------------------------------------------------

TEST_F(KeyCommandsTest, KeysAreStoredAsGivenUnderTheirExactProviderName) {
  struct Case {
    std::string provider, key;
    std::optional<std::string> error;
    bool has;
  };
  const Case cases[] = {
      {"Groq", "gsk-1", "bad provider", false},
      {"groq", "", std::nullopt, false},  // stored empty, which counts as none
      {"openai", " sk-1 ", std::nullopt, true},
      {"anthropic", "sk-ant-1", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto inv = invoke("set_api_key", {{"provider", c.provider}, {"key", c.key}});
    auto answer = inv.get();
    if (c.error) {
      EXPECT_EQ(answer.json, json(*c.error).dump()) << c.provider;
      EXPECT_FALSE(stored(c.provider)) << c.provider;
    } else {
      EXPECT_EQ(answer.json, "null") << c.provider;
      EXPECT_EQ(stored(c.provider), c.key) << c.provider;
    }
    EXPECT_EQ(result_of("has_api_key", {{"provider", c.provider}}), c.has) << c.provider;
  }
  EXPECT_EQ(result_of("has_api_key", {{"provider", "nobody"}}), false);

  // The session kinds live in the session, not in the credential store.
  result_of("set_api_key", {{"provider", "sorv_session"}, {"key", "a.b.c"}});
  EXPECT_EQ(session->access_token(), "a.b.c");
  EXPECT_FALSE(stored("sorv_session"));
  EXPECT_EQ(result_of("has_api_key", {{"provider", "sorv_session"}}), true);

  // A store that refuses: the keychain's error; reading counts as none.
  mem.credentials->set_unavailable(true);
  EXPECT_EQ(error_of("set_api_key", {{"provider", "groq"}, {"key", "x"}}),
            "keychain: credential store unavailable");
  EXPECT_EQ(result_of("has_api_key", {{"provider", "openai"}}), false);
}

// ---- key test ---------------------------------------------------------------------------------

TEST_F(KeyCommandsTest, KeyTestAsksEachProviderOnceWithTheStoredKey) {
  store_key("groq", "gsk-good");
  store_key("openai", "sk-revoked");
  store_key("anthropic", "sk-ant-good");
  EXPECT_EQ(result_of("test_api_key", {{"provider", "groq"}}), true);
  EXPECT_EQ(result_of("test_api_key", {{"provider", "openai"}}), false);  // 401: a no, not an error
  EXPECT_EQ(result_of("test_api_key", {{"provider", "anthropic"}}), true);

  auto models = groq_.requests("GET", "/openai/v1/models");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].header("Authorization"), "Bearer gsk-good");
  EXPECT_EQ(openai_.requests("GET", "/v1/models").size(), 1u);
  auto messages = anthropic_.requests("POST", "/v1/messages");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(
      messages[0].body,
      R"({"model":"claude-haiku-4-5","max_tokens":4,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(messages[0].header("x-api-key"), "sk-ant-good");
  EXPECT_EQ(messages[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(messages[0].header("content-type"), "application/json");
  EXPECT_FALSE(messages[0].header("Authorization"));

  // Any status outside 2xx is a no.
  groq_.queue("GET", "/openai/v1/models", Reply::json(429, {{"error", "slow down"}}));
  EXPECT_EQ(result_of("test_api_key", {{"provider", "groq"}}), false);
}

TEST_F(KeyCommandsTest, KeyTestFailuresNeverReachTheProviderWithoutAKey) {
  struct Case {
    std::string provider;
    std::optional<std::string> key;  // stored under the provider's name
    std::string error;
  };
  const Case cases[] = {
      {"Groq", std::nullopt, "bad provider"},
      {"anthropic", std::nullopt, "missing api key for Anthropic"},
      {"openai", std::nullopt, "missing api key for OpenAI"},
      {"groq", "gsk-good\nX-Injected: 1", "http: "},  // cannot travel in a header
  };
  for (const auto& c : cases) {
    if (c.key) store_key(c.provider, *c.key);
    auto text = error_of("test_api_key", {{"provider", c.provider}});
    EXPECT_TRUE(text.starts_with(c.error)) << c.provider << ": " << text;
  }
  EXPECT_EQ(groq_.requests().size() + openai_.requests().size() + anthropic_.requests().size(), 0u);
  EXPECT_EQ(error_of("test_api_key", {}),
            "invalid args `provider` for command `test_api_key`: command test_api_key missing "
            "required key provider");
}

TEST_F(KeyCommandsTest, KeyTestOfTheSessionKindsNeedsNoNetwork) {
  EXPECT_EQ(result_of("test_api_key", {{"provider", "sorv_session"}}), false);
  ASSERT_TRUE(session->store_access_token("a.b.c"));
  ASSERT_TRUE(session->store_refresh_token("r-1"));
  EXPECT_EQ(result_of("test_api_key", {{"provider", "sorv_session"}}), true);
  EXPECT_EQ(result_of("test_api_key", {{"provider", "sorv_session_refresh"}}), true);
  result_of("sign_out");
  EXPECT_EQ(result_of("test_api_key", {{"provider", "sorv_session"}}), false);
}

TEST_F(KeyCommandsTest, KeyTestGivesUpOnASilentProviderAfterEightSeconds) {
  store_key("openai", "sk-good");
  openai_.queue("GET", "/v1/models", Reply::json(200, json::object()).after(10s));
  const auto started = std::chrono::steady_clock::now();
  auto text = error_of("test_api_key", {{"provider", "openai"}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(text.starts_with("http: ")) << text;
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 9500ms);

  // Nobody listening: an error at once, not a no.
  state->provider_hosts.openai = "http://127.0.0.1:1";
  EXPECT_TRUE(error_of("test_api_key", {{"provider", "openai"}}).starts_with("http: "));
}

// ---- connection test --------------------------------------------------------------------------

TEST_F(KeyCommandsTest, ConnectionTestProbesHealthTwiceAndUploadsTheFixedPayload) {
  ASSERT_TRUE(session->store_access_token("a.b.c"));  // signed in: still no token is sent
  use_backend(backend_.url() + "//");
  backend_.on("GET", "/health", Reply::text(204, ""));
  backend_.on("POST", "/health/upload", Reply::text(200, "ok"));

  auto inv = invoke("test_connection");
  auto report = json::parse(inv.get().json);
  for (const char* probe : {"reach", "ipv4", "upload"}) {
    EXPECT_EQ(report[probe]["ok"], true) << probe;
    EXPECT_TRUE(report[probe]["ms"].is_number_unsigned()) << probe;
  }
  EXPECT_EQ(report["reach"]["detail"], "204");
  EXPECT_EQ(report["upload"]["detail"], "200");

  auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/health");  // one slash, whatever the setting ends in
  EXPECT_EQ(requests[1].target, "/health");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].target, "/health/upload");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[2].body.size(), 262'144u);
  EXPECT_EQ(sha256_hex(requests[2].body),
            "3c7762a35e19754d73dfe53ef5d929c51974c32368bd59a6d725fa5da5777be3");
  for (const auto& r : requests) EXPECT_FALSE(r.header("Authorization")) << r.target;
  EXPECT_EQ(sorv_lib::commands::connection_test_payload(), requests[2].body);

  auto sent = telemetry_named("net.test_connection");
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent[0].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"reach", "reach_detail", "reach_ms", "ipv4", "ipv4_detail",
                                      "upload", "upload_detail", "upload_ms"}));
  EXPECT_EQ(sent[0]["reach_detail"], "204");
  EXPECT_FALSE(relay_.fallback_on());
}

TEST_F(KeyCommandsTest, ConnectionTestReportsEachProbeOnItsOwn) {
  use_backend(backend_.url());
  backend_.on("GET", "/health", Reply::text(503, "down"));
  backend_.on("POST", "/health/upload", Reply::text(413, "too big"));
  auto report = result_of("test_connection");
  EXPECT_EQ(report["reach"]["ok"], false);
  EXPECT_EQ(report["reach"]["detail"], "503");
  EXPECT_EQ(report["ipv4"]["detail"], "503");
  EXPECT_EQ(report["upload"]["detail"], "413");
  EXPECT_FALSE(relay_.fallback_on());

  // Nobody listening: every probe is classified, the command itself succeeds.
  use_backend("http://127.0.0.1:1");
  report = result_of("test_connection");
  for (const char* probe : {"reach", "ipv4", "upload"}) {
    EXPECT_EQ(report[probe]["ok"], false);
    EXPECT_EQ(report[probe]["detail"], "connect") << probe;
  }
}

TEST_F(KeyCommandsTest, ConnectionTestNeedsABackend) {
  for (std::optional<std::string> none :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("  ")}) {
    SCOPED_TRACE(testing::PrintToString(none));
    use_backend(none);
    EXPECT_EQ(error_of("test_connection"), "no server configured");
  }
  EXPECT_TRUE(telemetry_named("net.test_connection").empty());
}

TEST_F(KeyCommandsTest, ConnectionTestSwitchesTheRelayToIpv4WhenOnlyThatPathWorks) {
  use_backend(std::nullopt);
  EXPECT_EQ(error_of("test_connection"), "no server configured");
  EXPECT_TRUE(telemetry_named("net.test_connection").empty());

  backend_.on("GET", "/health", Reply::text(200, "ok"));
  backend_.on("POST", "/health/upload", Reply::text(200, "ok"));
  sorv_test::FaultyFront front(backend_.port());
  front.script({sorv_test::FaultyFront::Action::Reset});  // the primary client's probe
  use_backend(front.url());
  auto report = result_of("test_connection");
  EXPECT_EQ(report["reach"]["ok"], false);
  EXPECT_EQ(report["reach"]["detail"], "reset");
  EXPECT_EQ(report["ipv4"]["ok"], true);
  EXPECT_EQ(report["upload"]["ok"], true);
  EXPECT_TRUE(relay_.fallback_on());
}

}  // namespace
