/*
 * Describes a device name in telemetry without revealing it, builds a take's audio profile and
 * decides the microphone verdict. MicWatch::decide reads the device's noise-floor median under the
 * lock, then classifies the levels in first_step without holding it. A silent take goes to silent,
 * which clears the no-sound run and returns Muted or Blocked. Any other take goes to finish, which
 * either counts the no-sound run or records a normal take's noise floor and flags poor levels.
 * Only normal takes feed the history the median comes from.
 */
#include "audio/mic_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include <fmt/format.h>

#include "ground/text.h"

namespace sorv_lib::mic_check {

namespace {

// Keywords are lower case and are matched as substrings.
struct CategoryGroup {
  std::initializer_list<std::string_view> keywords;
  const char* category;
};

// Searched in this order; the first group with a keyword anywhere in the name decides.
const std::array<CategoryGroup, 8> kGroups{{
    {{"voicemeeter"}, "virtual"},
    {{"vb-audio", "cable", "virtual", "nvidia broadcast", "obs"}, "virtual"},
    {{"hands-free", "bluetooth", "airpod"}, "bluetooth"},
    {{"microphone array", "smart sound", "realtek", "built-in", "internal"}, "builtin_array"},
    {{"usb", "elgato", "wave:xlr"}, "usb"},
    {{"goxlr", "yeti", "blue ", "shure", "rode", "focusrite", "scarlett", "presonus"}, "usb"},
    {{"audio-technica", "samson", "hyperx", "razer", "steelseries", "logitech", "jabra"}, "usb"},
    {{"sennheiser"}, "usb"},
}};

}  // namespace

std::string device_category(std::string_view name) {
  // Lower-cased so that keywords match regardless of case. Group order decides, e.g. "Realtek USB
  // Audio" is "builtin_array", because that group comes before "usb".
  const std::string lower = ascii_lowercase(name);
  for (const auto& group : kGroups) {
    for (auto keyword : group.keywords) {
      if (lower.find(keyword) != std::string::npos) return group.category;
    }
  }
  // Also the answer for an empty name.
  return "unknown";
}

// Hashes the raw bytes without lower-casing, so names that differ only in case hash differently.
std::string device_hash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // Zero-padded to 16 digits.
  return fmt::format("{:016x}", hash);
}

namespace {

// Rounded to one decimal as a 32-bit float, written as its 64-bit widening; null when not
// finite.
nlohmann::ordered_json level_value(float x) {
  if (!std::isfinite(x)) return nullptr;
  // E.g. -23.46 becomes -234.6, rounds to -235, and divides back to -23.5.
  const float rounded = std::round(x * 10.0f) / 10.0f;
  return static_cast<double>(rounded);
}

}  // namespace

nlohmann::ordered_json audio_profile(std::string_view device_name, std::uint32_t sample_rate,
                                     const vad::AudioStats& stats, std::uint64_t duration_ms) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["sample_rate"] = sample_rate;
  p["device_category"] = device_category(device_name);
  p["device_hash"] = device_hash(device_name);
  p["peak_dbfs"] = level_value(stats.peak_dbfs);
  p["active_dbfs"] = level_value(stats.active_dbfs);
  p["noise_dbfs"] = level_value(stats.noise_dbfs);
  p["gain_db"] = level_value(stats.gain_db);
  // If either level is not finite, the difference is not finite either, so it becomes null.
  p["snr_db"] = level_value(stats.active_dbfs - stats.noise_dbfs);
  p["duration_ms"] = duration_ms;
  return p;
}

std::optional<float> device_history_median(const MicCheckState& state, const std::string& key) {
  const auto it = state.noise_history.find(key);
  // Fewer than 3 floors give no median, so first_step treats an active level below -90 as a silent
  // take.
  if (it == state.noise_history.end() || it->second.size() < 3) return std::nullopt;
  std::vector<float> values(it->second.begin(), it->second.end());
  std::sort(values.begin(), values.end());
  // With an even count this picks the upper middle, e.g. [-70, -65, -62, -50] gives -62.
  return values[values.size() / 2];
}

void device_history_push(MicCheckState& state, const std::string& key, float value) {
  // A new key starts with an empty ring.
  auto& ring = state.noise_history[key];
  // Keeps at most 8 values by dropping the oldest.
  if (ring.size() >= 8) ring.pop_front();
  ring.push_back(value);
}

std::uint32_t count_repeat(MicCheckState& state, MonoTime now) {
  // A gap of exactly 120 s still continues the run; a first no-sound take, or one after a longer
  // gap, starts again at 1.
  const bool follows =
      state.last_no_sound && now - *state.last_no_sound <= std::chrono::seconds(120);
  state.repeat = follows ? state.repeat + 1 : 1;
  state.last_no_sound = now;
  return state.repeat;
}

const char* mic_verdict_kind(MicVerdict verdict) {
  switch (verdict) {
    case MicVerdict::Blocked:
      return "blocked";
    case MicVerdict::Muted:
      return "muted";
    case MicVerdict::NoSound:
      return "no_sound";
    case MicVerdict::Normal:
      break;
  }
  return "";
}

// Comparisons are strict on 32-bit floats: a level that is not a number fails them all and
// makes a normal take.
MicWatch::Step MicWatch::first_step(const vad::AudioStats& stats, std::optional<float> median) {
  const float active = stats.active_dbfs;
  const float snr = active - stats.noise_dbfs;
  if (active < -90.0f) {
    // A device that is always this quiet has not gone silent.
    if (median && *median < -90.0f) return Step::NoSound;
    return Step::Silent;
  }
  // E.g. active -70 with noise -78 (SNR 8) is NoSound; with noise -85 (SNR 15) it is Normal.
  if (active < -60.0f && snr < 12.0f) return Step::NoSound;
  return Step::Normal;
}

MicDecision MicWatch::silent(bool denied) {
  {
    // A silent take ends any run of no-sound takes.
    std::lock_guard lock(mutex_);
    state_.repeat = 0;
    state_.last_no_sound.reset();
  }
  return {denied ? MicVerdict::Blocked : MicVerdict::Muted, 0, false};
}

MicDecision MicWatch::finish(Step step, const std::string& device_key,
                             const vad::AudioStats& stats, MonoTime now) {
  std::lock_guard lock(mutex_);
  // A no-sound take adds nothing to the history and keeps the run count.
  if (step == Step::NoSound) return {MicVerdict::NoSound, count_repeat(state_, now), false};
  device_history_push(state_, device_key, stats.noise_dbfs);
  state_.repeat = 0;
  state_.last_no_sound.reset();
  const float snr = stats.active_dbfs - stats.noise_dbfs;
  // Poor means a peak above -1 dBFS, an active level below -40 dBFS, or an SNR under 10 dB.
  const bool poor = stats.peak_dbfs > -1.0f || stats.active_dbfs < -40.0f || snr < 10.0f;
  return {MicVerdict::Normal, 0, poor};
}

}  // namespace sorv_lib::mic_check

