/*
 * Formats relay timing figures for the logs and for the next request. record_relay_timing works
 * out the client-and-network share from the round trip and the stages the relay reported, logs
 * both, and stores the record. client_timing_text later reads that record through previous() and
 * puts it in front of the current take's figures. The stored record is the only shared state, and
 * mutex_ guards it.
 */
#include "dictation/relay_timing.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace sorv_lib {

namespace {

// At most seven digits, which keeps each number in the client timing text short.
constexpr std::uint64_t kCap = 9'999'999;

std::uint64_t capped(std::uint64_t v) {
  return std::min(v, kCap);
}

}  // namespace

std::string stage_timings(const ServerTimings& t) {
  // Pointers into `t` keep the relay's order without copying anything; absent stages are skipped,
  // so an empty ServerTimings gives an empty string.
  const std::pair<const char*, const std::optional<std::int64_t>*> stages[] = {
      {"auth", &t.auth_ms},    {"userrow", &t.userrow_ms}, {"prep", &t.prep_ms},
      {"stt", &t.stt_ms},      {"cleanup", &t.cleanup_ms}, {"total", &t.total_ms},
      {"server", &t.server_ms}};
  std::string out;
  for (const auto& [name, value] : stages) {
    if (!*value) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", name, **value);
  }
  return out;
}

std::string duration_text(std::chrono::nanoseconds d) {
  // A negative duration prints as 0ns. Digits stop once the remainder reaches 0, so trailing zeros
  // drop: 1,500,000,000 ns gives whole 1 and fraction 500,000,000, which yields one digit 5, so
  // "1.5s".
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t whole = 0;
  std::uint64_t fraction = 0;
  std::uint64_t divisor = 0;  // the place value of the fraction's first digit
  const char* unit = "ns";
  if (ns >= 1'000'000'000) {
    whole = ns / 1'000'000'000;
    fraction = ns % 1'000'000'000;
    divisor = 100'000'000;
    unit = "s";
  } else if (ns >= 1'000'000) {
    whole = ns / 1'000'000;
    fraction = ns % 1'000'000;
    divisor = 100'000;
    unit = "ms";
  } else if (ns >= 1'000) {
    whole = ns / 1'000;
    fraction = ns % 1'000;
    divisor = 100;
    unit = "µs";
  } else {
    whole = ns;
  }
  std::string out = std::to_string(whole);
  if (fraction > 0) {
    out += '.';
    while (fraction > 0 && divisor > 0) {
      out += static_cast<char>('0' + fraction / divisor);
      fraction %= divisor;
      divisor /= 10;
    }
  }
  return out + unit;
}

std::string RelayTiming::client_timing_text(std::uint64_t mic_lead_ms, std::uint64_t context_ms,
                                            bool warm) const {
  std::optional<Previous> last = previous();
  std::string out;
  if (last) {
    // A previous record of 820 ms with a 353 ms client share and no retry, plus this take's 40, 12
    // and warm, gives "prt=820;pcn=353;pretry=0;mic=40;ctx=12;warm=1".
    out += fmt::format("prt={};", capped(last->round_trip_ms));
    if (last->with_server_timings) out += fmt::format("pcn={};", capped(last->client_network_ms));
    out += fmt::format("pretry={};", static_cast<int>(last->retry));
  }
  out +=
      fmt::format("mic={};ctx={};warm={}", capped(mic_lead_ms), capped(context_ms), warm ? 1 : 0);
  return out;
}

void RelayTiming::record_relay_timing(std::chrono::nanoseconds round_trip,
                                      const std::optional<ServerTimings>& timings, RelayRetry retry,
                                      std::uint64_t mic_lead_ms, std::uint64_t context_ms,
                                      bool warm) {
  const auto round_trip_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(round_trip).count()));
  std::optional<std::int64_t> server;
  // The server share is server_ms when it is given, otherwise total plus auth (total 455 and auth
  // 12 give 467); with neither, there is no share.
  if (timings) {
    if (timings->server_ms) {
      server = *timings->server_ms;
    } else if (timings->total_ms) {
      std::int64_t sum = 0;  // the numbers come from the network: saturate, never overflow
      if (__builtin_add_overflow(*timings->total_ms, timings->auth_ms.value_or(0), &sum)) {
        sum = *timings->total_ms > 0 ? INT64_MAX : INT64_MIN;
      }
      server = sum;
    }
  }
  Previous record;
  record.round_trip_ms = round_trip_ms;
  record.retry = retry;
  if (!server) {
    spdlog::info("proxy round-trip took {}", duration_text(round_trip));
  } else {
    std::int64_t rest = 0;
    // A round trip of 820 ms minus 467 gives 353. On overflow, a negative server share means a
    // huge remainder (INT64_MAX); otherwise the result is 0, as it is when the server share
    // exceeds the round trip.
    if (__builtin_sub_overflow(static_cast<std::int64_t>(round_trip_ms), *server, &rest)) {
      rest = *server < 0 ? INT64_MAX : 0;
    }
    record.with_server_timings = true;
    record.client_network_ms = rest > 0 ? static_cast<std::uint64_t>(rest) : 0;
    spdlog::info("proxy round-trip took {} | server {} | client+network {}ms",
                 duration_text(round_trip), stage_timings(*timings), record.client_network_ms);
  }
  spdlog::info("latency: mic lead {}ms | context read {}ms | warm {} | retry {}", mic_lead_ms,
               context_ms, warm ? 1 : 0, static_cast<int>(retry));
  // Only the store is locked and logging happens before it, so with concurrent calls the record
  // stored last is the one kept.
  std::lock_guard lock(mutex_);
  previous_ = record;
}

std::optional<RelayTiming::Previous> RelayTiming::previous() const {
  std::lock_guard lock(mutex_);
  return previous_;
}

}  // namespace sorv_lib
