#include "audio/mic_check.h"

#include <array>
#include <cstdint>
#include <initializer_list>

#include <fmt/format.h>

#include "ground/text.h"

namespace sorv_lib::mic_check {

namespace {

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
  const std::string lower = ascii_lowercase(name);
  for (const auto& group : kGroups) {
    for (auto keyword : group.keywords) {
      if (lower.find(keyword) != std::string::npos) return group.category;
    }
  }
  return "unknown";
}

std::string device_hash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

}  // namespace sorv_lib::mic_check
