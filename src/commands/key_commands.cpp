// The provider key commands (store a key, tell whether one is stored, test it against its
// service) and the connection test of the backend relay.

#include "commands/key_commands.h"

#include <chrono>

#include "auth/keys.h"
#include "commands/bodies.h"
#include "dictation/cleanup.h"
#include "ground/json_text.h"
#include "ground/text.h"

namespace sorv_lib::commands {

namespace {

using namespace std::chrono_literals;

Result<KeyStore> key_store(const CommandContext& state) {
  if (!state.session) return fail(AppError::other("the session is not available in this process"));
  return KeyStore(state.platform.credentials, *state.session);
}

Result<void> set_api_key(const CommandContext& state, const std::string& provider,
                         const std::string& key) {
  auto kind = parse_provider(provider);
  if (!kind) return fail(AppError::other("bad provider"));
  auto keys = key_store(state);
  if (!keys) return fail(keys.error());
  return keys->set_secret(*kind, key);  // stored as given: no trimming, empty allowed
}

bool has_api_key(const CommandContext& state, const std::string& provider) {
  auto kind = parse_provider(provider);
  if (!kind) return false;
  auto keys = key_store(state);
  return keys && keys->has_secret(*kind);
}

// ---- key test ----

// One authenticated request the provider accepts only with a valid key: the model list of
// Groq and OpenAI, a four-token message to Anthropic.
HttpRequest key_test_request(const ProviderHosts& hosts, Provider kind, const std::string& key) {
  HttpRequest request;
  if (kind == Provider::Anthropic) {
    request.method = "POST";
    request.url = std::string(trim_trailing_slashes(hosts.anthropic)) + "/v1/messages";
    anthropic_headers(request, key);
    request.headers.emplace_back("anthropic-version", "2023-06-01");
    request.headers.emplace_back("content-type", "application/json");
    nlohmann::ordered_json body;
    body["model"] = "claude-haiku-4-5";
    body["max_tokens"] = 4;
    body["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", "hi"}}});
    request.body = json_text(body);
    return request;
  }
  request.method = "GET";
  request.url = kind == Provider::Groq
                    ? std::string(trim_trailing_slashes(hosts.groq)) + "/openai/v1/models"
                    : std::string(trim_trailing_slashes(hosts.openai)) + "/v1/models";
  request.headers.emplace_back("Authorization", "Bearer " + key);
  return request;
}

asio::awaitable<Result<bool>> test_api_key(std::shared_ptr<CommandContext> state,
                                           std::string provider) {
  auto kind = parse_provider(provider);
  if (!kind) co_return fail(AppError::other("bad provider"));
  auto keys = key_store(*state);
  if (!keys) co_return fail(keys.error());
  if (*kind == Provider::Session || *kind == Provider::SessionRefresh) {
    co_return keys->has_secret(*kind);  // the session tokens are not tested on the network
  }
  auto key = keys->keyring_get(*kind);
  if (!key) co_return fail(key.error());
  // A key that cannot travel in a header is never sent (nor echoed).
  if (!header_value_ok(*key)) {
    co_return fail(AppError::http(
        "the stored key holds a line break and cannot be sent in a header; nothing was sent"));
  }
  auto client = http_client_builder().timeout(8s).build();
  if (!client) co_return fail(AppError::http(client.error().text()));
  auto answer = co_await send_async(*state->runtime, std::move(*client),
                                    key_test_request(state->provider_hosts, *kind, *key));
  if (!answer) co_return fail(answer.error());
  co_return answer->status >= 200 && answer->status <= 299;
}

// ---- connection test ----

struct ConnectionTestReport {
  TimedSend reach;
  TimedSend ipv4;
  TimedSend upload;
};

nlohmann::ordered_json to_json(const TimedSend& probe) {
  nlohmann::ordered_json value;
  value["ok"] = probe.ok;
  value["ms"] = probe.ms;
  value["detail"] = probe.detail;
  return value;
}

}  // namespace

// 256 KiB of the low bytes of successive 32-bit xorshift states from 0x9E3779B9: the same
// payload on every call.
std::string connection_test_payload() {
  std::string payload(262'144, '\0');
  std::uint32_t state = 2654435769u;
  for (auto& byte : payload) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xFF);
  }
  return payload;
}

namespace {

HttpRequest probe_request(std::string method, std::string url, std::chrono::milliseconds limit) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = limit;
  request.max_body = 0;  // the answer's body is not read
  return request;
}

// Three probes in sequence: /health through the primary relay client and through the
// IPv4-only one, then an upload through the client the relay uses now. No credential travels.
asio::awaitable<Result<ConnectionTestReport>> test_connection(
    std::shared_ptr<CommandContext> state) {
  const Settings settings = settings_snapshot(*state->settings);
  const std::optional<std::string> backend = backend_url(settings);
  if (!backend) co_return fail(AppError::other("no server configured"));
  const std::string& base = *backend;
  Relay& relay = state->relay ? *state->relay : sorv_lib::relay();
  Runtime& runtime = *state->runtime;

  ConnectionTestReport report;
  auto primary = relay.ensure_proxy_client();
  if (!primary) co_return fail(primary.error());
  report.reach = co_await timed_send(runtime, std::move(*primary),
                                     probe_request("GET", base + "/health", 10s));
  auto fallback = relay.fallback_http_client();
  if (!fallback) co_return fail(fallback.error());
  report.ipv4 = co_await timed_send(runtime, std::move(*fallback),
                                    probe_request("GET", base + "/health", 10s));
  auto chosen = relay.proxy_client();
  if (!chosen) co_return fail(chosen.error());
  HttpRequest upload = probe_request("POST", base + "/health/upload", 30s);
  upload.headers.emplace_back("Content-Type", "application/octet-stream");
  upload.body = connection_test_payload();
  report.upload = co_await timed_send(runtime, std::move(*chosen), std::move(upload));

  // Reachable over IPv4 only: every later relay request goes through the IPv4-only client.
  if (!report.reach.ok && report.ipv4.ok) relay.set_fallback_on();

  nlohmann::ordered_json properties;
  properties["reach"] = report.reach.ok;
  properties["reach_detail"] = report.reach.detail;
  properties["reach_ms"] = report.reach.ms;
  properties["ipv4"] = report.ipv4.ok;
  properties["ipv4_detail"] = report.ipv4.detail;
  properties["upload"] = report.upload.ok;
  properties["upload_detail"] = report.upload.detail;
  properties["upload_ms"] = report.upload.ms;
  send_telemetry(*state, "net.test_connection", std::move(properties));
  co_return report;
}

}  // namespace

CommandAnswer command_set_api_key(const CommandCall& call) {
  auto args = call.args();
  auto provider = args.required<std::string>("provider");
  if (!provider) return answer_error(provider.error());
  auto key = args.required<std::string>("key");
  if (!key) return answer_error(key.error());
  return answer_void(set_api_key(*call.state, *provider, *key));
}

CommandAnswer command_has_api_key(const CommandCall& call) {
  auto provider = call.args().required<std::string>("provider");
  if (!provider) return answer_error(provider.error());
  return answer_value(has_api_key(*call.state, *provider));
}

asio::awaitable<CommandAnswer> command_test_api_key(const CommandCall& call) {
  auto provider = call.args().required<std::string>("provider");
  if (!provider) co_return answer_error(provider.error());
  co_return answer_result(co_await test_api_key(call.state, std::move(*provider)),
                          [](bool ok) { return nlohmann::ordered_json(ok); });
}

asio::awaitable<CommandAnswer> command_test_connection(const CommandCall& call) {
  co_return answer_result(co_await test_connection(call.state),
                          [](const ConnectionTestReport& report) {
                            nlohmann::ordered_json value;
                            value["reach"] = to_json(report.reach);
                            value["ipv4"] = to_json(report.ipv4);
                            value["upload"] = to_json(report.upload);
                            return value;
                          });
}

}  // namespace sorv_lib::commands
