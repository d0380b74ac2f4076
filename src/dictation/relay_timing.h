// How the previous relay request of the process went, kept for the next one: the record of
// its round trip, the stage list the relay reported, and the client timing text that every
// relay request carries. The record sits behind a mutex; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace sorv_lib {

// The relay's own stage durations in milliseconds, each optional, in the relay's order.
struct ServerTimings {
  std::optional<std::int64_t> auth_ms;
  std::optional<std::int64_t> userrow_ms;
  std::optional<std::int64_t> prep_ms;
  std::optional<std::int64_t> stt_ms;
  std::optional<std::int64_t> cleanup_ms;
  std::optional<std::int64_t> total_ms;
  std::optional<std::int64_t> server_ms;
  bool operator==(const ServerTimings&) const = default;
};

// "auth=12 total=455": each present stage as name=value, joined with spaces.
std::string stage_timings(const ServerTimings& timings);

// A duration the way the log lines show one: "1.5s", "345.678912ms", "12µs", "0ns".
std::string duration_text(std::chrono::nanoseconds d);

// The retry a relay exchange made (0 none, 1 session refresh, 2 network, 3 server error).
enum class RelayRetry : std::uint8_t { None = 0, Refresh = 1, Network = 2, ServerError = 3 };

class RelayTiming {
 public:
  struct Previous {
    bool with_server_timings = false;
    std::uint64_t client_network_ms = 0;  // meaningful only with server timings
    std::uint64_t round_trip_ms = 0;
    RelayRetry retry = RelayRetry::None;
  };

  // "prt=..;pcn=..;pretry=..;mic=..;ctx=..;warm=..": the parts of the previous request when
  // there was one, then the take's own; every number capped at 9,999,999.
  std::string client_timing_text(std::uint64_t mic_lead_ms, std::uint64_t context_ms,
                                 bool warm) const;

  // After a relay answer: logs the round trip with the server's share and the take's
  // latency figures, and keeps the record for the next request. `round_trip` runs from the
  // take's transcription start to the parsed answer.
  void record_relay_timing(std::chrono::nanoseconds round_trip,
                           const std::optional<ServerTimings>& timings, RelayRetry retry,
                           std::uint64_t mic_lead_ms, std::uint64_t context_ms, bool warm);

  std::optional<Previous> previous() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Previous> previous_;
};

}  // namespace sorv_lib
