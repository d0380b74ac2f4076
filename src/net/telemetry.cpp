/*
 * Sends named events to the backend as JSON posts, or holds them until a client exists. capture
 * reads the published client; with none it queues the event under pending_mutex_ (silently
 * dropping any beyond 16). With one, it throttles, builds the body from the settings and sources,
 * and posts on the runtime's blocking pool. start builds the client once, publishes it under the
 * same mutex and replays the queue through capture. If the HTTP client cannot be built, events
 * keep queuing up to 16 and are never sent.
 */
#include "net/telemetry.h"

#include <spdlog/spdlog.h>

#include "ground/build_config.h"
#include "ground/json_text.h"
#include "ground/text.h"
#include "settings/settings.h"

namespace sorv_lib {

namespace {

constexpr size_t kQueueLimit = 16;
constexpr int kNameGapSeconds = 30;
constexpr int kWindowSeconds = 60;
constexpr size_t kWindowLimit = 10;

// Truncates to whole seconds, so 29.9 s counts as 29 and is still inside the 30 s gap.
long long whole_seconds(platform::MonoTime from, platform::MonoTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

const char* telemetry_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Telemetry::~Telemetry() = default;

bool Telemetry::passes_throttles(const std::string& name, platform::MonoTime now) {
  {
    std::lock_guard lock(names_mutex_);
    auto it = last_accepted_.find(name);
    // A stored time later than now also refuses, so a clock that steps back cannot open the gap
    // early.
    if (it != last_accepted_.end() &&
        (it->second > now || whole_seconds(it->second, now) < kNameGapSeconds)) {
      return false;
    }
    // Recorded before the window check, so an event the window refuses still blocks its name for
    // 30 s.
    last_accepted_[name] = now;
  }
  std::lock_guard lock(recent_mutex_);
  // Times ahead of now are kept; only those at least 60 whole seconds old leave the window.
  std::erase_if(recent_, [&](platform::MonoTime t) {
    return t <= now && whole_seconds(t, now) >= kWindowSeconds;
  });
  if (recent_.size() >= kWindowLimit) return false;  // the name's slot stays taken
  recent_.push_back(now);
  return true;
}

void Telemetry::capture(const std::string& name, nlohmann::ordered_json properties,
                        TelemetryCallback done) {
  const Client* client = client_.load(std::memory_order_acquire);
  if (!client) {
    std::lock_guard lock(pending_mutex_);
    // Checked again under the lock that start holds while it publishes and swaps the queue, so no
    // event is queued after the queue has been taken.
    client = client_.load(std::memory_order_acquire);
    if (!client) {
      if (pending_.size() < kQueueLimit) {
        pending_.push_back({name, std::move(properties), std::move(done)});
      }
      return;
    }
  }
  const auto& sources = client->sources;
  if (!passes_throttles(name, sources.clock->now_monotonic())) return;

  Settings settings = settings_snapshot(*sources.settings);
  const std::optional<std::string> backend = backend_url(settings);
  if (!backend) return;
  std::string url = *backend + "/telemetry/event";

  nlohmann::ordered_json props =
      properties.is_object() ? std::move(properties) : nlohmann::ordered_json::object();
  props["version"] = client->version;
  props["platform"] = telemetry_platform();
  props["channel"] = "direct";  // never run from a store package here
  props["source"] = "rust";
  nlohmann::ordered_json body;
  body["event"] = name;
  body["properties"] = std::move(props);
  if (settings.user_email) body["email"] = *settings.user_email;
  if (sources.user_id) {
    if (auto user_id = sources.user_id()) body["user_id"] = *user_id;
  }

  HttpRequest request{
      "POST", std::move(url), {{"content-type", "application/json"}}, json_text(body)};
  sources.runtime->spawn_blocking(
      [http = client->http, request = std::move(request), done = std::move(done)]() {
        auto answer = http.send(request);
        bool delivered = answer && answer->status >= 200 && answer->status <= 299;
        if (done) done(delivered);
      });
}

void Telemetry::start(TelemetrySources sources, std::string version) {
  std::call_once(start_once_, [&] {
    auto http = http_client_builder().timeout(std::chrono::seconds(8)).build();
    if (!http) {
      spdlog::warn("telemetry disabled: http client build failed: {}", fmt_app_error(http.error()));
      return;
    }
    owned_client_ = std::make_unique<Client>(Client{std::move(version), *http, std::move(sources)});
    std::vector<Pending> queued;
    {
      std::lock_guard lock(pending_mutex_);
      // Published inside the lock so that a concurrent capture either sees the client or has
      // already queued its event before the swap.
      client_.store(owned_client_.get(), std::memory_order_release);
      queued.swap(pending_);
    }
    // Replayed in their queued order; they pass the throttles now, so same-named queued events
    // after the first are dropped.
    for (auto& event : queued)
      capture(event.name, std::move(event.properties), std::move(event.done));
  });
}

Telemetry& telemetry() {
  static Telemetry* instance = new Telemetry();  // lives until the process ends
  return *instance;
}

void telemetry_capture(const std::string& name, nlohmann::ordered_json properties,
                       TelemetryCallback done) {
  telemetry().capture(name, std::move(properties), std::move(done));
}

void create_telemetry_client(TelemetrySources sources) {
  telemetry().start(std::move(sources), build::kVersion);
}

}  // namespace sorv_lib
