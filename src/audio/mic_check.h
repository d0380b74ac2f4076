// Microphone checks of a take: how a device name is described in telemetry and in the
// per-device noise history without revealing the name itself, the take's audio profile, and
// the decision between a normal take and the "blocked", "muted" and "no_sound" notices, with
// the short per-device history of noise floors and the count of repeated no-sound takes that
// it rests on. The free functions are pure; MicWatch is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/vad.h"

namespace sorv_lib::mic_check {

using MonoTime = std::chrono::steady_clock::time_point;

// The kind of device a name suggests: "virtual", "bluetooth", "builtin_array", "usb" or
// "unknown" (keywords matched on the ASCII-lower-cased name, group by group).
std::string device_category(std::string_view name);

// 64-bit FNV-1a of the name's bytes as 16 lower-case hexadecimal digits.
std::string device_hash(std::string_view name);

// The audio profile sent with the microphone telemetry: sample rate, device category and
// hash, the levels rounded to one decimal (null when not finite), SNR and duration.
nlohmann::ordered_json audio_profile(std::string_view device_name, std::uint32_t sample_rate,
                                     const vad::AudioStats& stats, std::uint64_t duration_ms);

// What the check state holds between takes (for the life of the process).
struct MicCheckState {
  std::optional<MonoTime> last_no_sound;
  // Noise floors of each device's recent normal takes, oldest first, at most 8.
  std::map<std::string, std::deque<float>> noise_history;
  std::uint32_t repeat = 0;  // no-sound takes in a row, each within 120 s of the one before
};

// None when the key is unknown or has fewer than 3 values; else the upper median.
std::optional<float> device_history_median(const MicCheckState& state, const std::string& key);
void device_history_push(MicCheckState& state, const std::string& key, float value);
// The run count of a no-sound take at `now`.
std::uint32_t count_repeat(MicCheckState& state, MonoTime now);

enum class MicVerdict { Normal, Blocked, Muted, NoSound };
// "blocked", "muted", "no_sound" ("" for a normal take).
const char* mic_verdict_kind(MicVerdict verdict);

struct MicDecision {
  MicVerdict verdict = MicVerdict::Normal;
  std::uint32_t run = 0;     // the no-sound run count (0 otherwise)
  bool poor_levels = false;  // a normal take whose profile is worth reporting
};

// The check state of the process, behind its own mutex.
class MicWatch {
 public:
  // Decides on a take's levels. `denied` answers whether the system refuses the microphone
  // to this program (asked only for a silent take). A take that holds clear speech is a
  // normal take whatever its levels: its 95th-percentile level is the quiet between the
  // words when the words fill less than a twentieth of it (a long hold, a noise gate).
  template <typename Denied>
  MicDecision decide(const std::string& device_key, const vad::AudioStats& stats, MonoTime now,
                     Denied&& denied, bool holds_speech = false) {
    std::optional<float> median;
    {
      std::lock_guard lock(mutex_);
      median = device_history_median(state_, device_key);
    }
    const Step step = holds_speech ? Step::Normal : first_step(stats, median);
    if (step == Step::Silent) return silent(denied());
    return finish(step, device_key, stats, now);
  }

  MicCheckState snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  enum class Step { Silent, NoSound, Normal };
  static Step first_step(const vad::AudioStats& stats, std::optional<float> median);
  MicDecision silent(bool denied);
  MicDecision finish(Step step, const std::string& device_key, const vad::AudioStats& stats,
                     MonoTime now);

  mutable std::mutex mutex_;
  MicCheckState state_;
};

}  // namespace sorv_lib::mic_check
