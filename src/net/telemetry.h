// Telemetry: named run-time events sent to the backend ("{proxy_url}/telemetry/event").
// `telemetry_capture` is the one entry: it throttles (one event of a name per 30 s, at most
// 10 events in any 60 s), adds the standard fields and posts from the blocking pool, never
// waiting. Events captured before the client exists wait in a queue of 16. Without a
// backend URL nothing is sent. Callable from any thread; never fails, never logs.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ground/runtime.h"
#include "net/http.h"
#include "platform/clock.h"
#include "settings/settings.h"

namespace sorv_lib {

// Where a module sends its telemetry events (name, properties); tests pass a recorder.
using TelemetrySink = std::function<void(const std::string&, nlohmann::ordered_json)>;

// Called once with true when the backend accepted the event (2xx), false on any other
// answer or a transport failure; dropped uncalled when the event is discarded.
using TelemetryCallback = std::function<void(bool)>;

// What this machine is, as the "platform" field says it.
const char* telemetry_platform();

// What the client reads from the running application: start-up hands these pieces over.
struct TelemetrySources {
  std::shared_ptr<platform::Clock> clock;          // the throttles' monotonic time
  std::shared_ptr<Runtime> runtime;                // posts run on its blocking pool
  std::shared_ptr<const SettingsHolder> settings;  // backend URL and the account's e-mail
  // The signed-in user's id, none when nobody is signed in. May be empty.
  std::function<std::optional<std::string>()> user_id;
};

class Telemetry {
 public:
  Telemetry() = default;
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  void capture(const std::string& name, nlohmann::ordered_json properties, TelemetryCallback done);
  // Creates the client once (later calls change nothing), then passes the queued events
  // through capture in their order. When the HTTP client cannot be built, logs a warning
  // and stays without a client for good.
  void start(TelemetrySources sources, std::string version);
  bool started() const { return client_.load() != nullptr; }

 private:
  struct Client {
    std::string version;
    HttpClient http;
    TelemetrySources sources;
  };
  struct Pending {
    std::string name;
    nlohmann::ordered_json properties;
    TelemetryCallback done;
  };

  bool passes_throttles(const std::string& name, platform::MonoTime now);

  std::atomic<const Client*> client_{nullptr};
  std::unique_ptr<Client> owned_client_;
  std::once_flag start_once_;

  std::mutex pending_mutex_;
  std::vector<Pending> pending_;
  std::mutex names_mutex_;
  std::unordered_map<std::string, platform::MonoTime> last_accepted_;
  std::mutex recent_mutex_;
  std::deque<platform::MonoTime> recent_;
};

// The process-wide telemetry.
Telemetry& telemetry();
void telemetry_capture(const std::string& name, nlohmann::ordered_json properties,
                       TelemetryCallback done);
// The same, for an event whose outcome nobody waits for.
void telemetry_send(const std::string& name, nlohmann::ordered_json properties);
// Called once by the first-turn setup.
void create_telemetry_client(TelemetrySources sources);

}  // namespace sorv_lib
