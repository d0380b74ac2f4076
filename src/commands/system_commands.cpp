// The system and permission commands: opening web links and settings pages, the permission
// queries of other desktops (constants here), the machine id the pages may see, whether a
// dictation is under way, and the install id shared with the pages.
#include "commands/system_commands.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "commands/bodies.h"
#include "ground/build_config.h"
#include "ground/text.h"
#include "meeting/running.h"
#include "settings/install.h"

namespace sorv_lib::commands {

namespace {

constexpr std::string_view kFallbackIdPrefix = "00000000-0000-4000-8000-";
constexpr std::int64_t kStuckBusySeconds = 14'400;  // 4 hours

// Hands an address to the desktop's handler for its scheme; `what` heads a failure.
Result<void> launch(const CommandContext& state, std::string_view what,
                    const std::string& address) {
  if (!state.shell) return fail(AppError::other(fmt::format("{}: no desktop shell", what)));
  auto opened = state.shell->open_url(address);
  if (!opened) return fail(AppError::other(fmt::format("{}: {}", what, opened.error().text())));
  return {};
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// 36 characters: hyphens at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool has_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// 32 hexadecimal digits as 16 bytes; none for anything else.
std::optional<std::array<unsigned char, 16>> parse_id128(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    if (!is_hex(hex[2 * i]) || !is_hex(hex[2 * i + 1])) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  }
  return bytes;
}

}  // namespace

std::optional<std::string> app_specific_machine_id(std::string_view machine_id_text,
                                                   std::string_view app_id_hex) {
  // The file holds 32 hexadecimal digits and a line feed; an all-zero id is no id.
  std::string_view text = machine_id_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  auto machine = parse_id128(text);
  auto app = parse_id128(app_id_hex);
  if (!machine || !app) return std::nullopt;
  if (std::all_of(machine->begin(), machine->end(), [](unsigned char b) { return b == 0; })) {
    return std::nullopt;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  if (!HMAC(EVP_sha256(), machine->data(), static_cast<int>(machine->size()), app->data(),
            app->size(), mac, &mac_size) ||
      mac_size < 16) {
    return std::nullopt;
  }
  unsigned char first[16];
  std::copy_n(mac, 16, first);
  return uuid_v4_text(first);
}

namespace {

std::optional<std::string> device_machine_id(const CommandContext& state) {
  platform::FileRead read = platform::read_regular_file(state.machine_id_file);
  if (!read.ok()) return std::nullopt;
  return app_specific_machine_id(read.bytes, build::kMachineIdAppId);
}

}  // namespace

bool is_busy(CommandContext& state) {
  const auto now = state.platform.clock->now_monotonic();
  // A meeting operation under way, or a meeting recording for less than 8 hours.
  if (state.meeting && meeting::meeting_keeps_busy(*state.meeting, now)) return true;
  const auto started = state.take_started.get();
  if (!started) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *started).count();
  if (elapsed < kStuckBusySeconds) return true;
  // A take cannot be busy for four hours: its marker was never cleared. Clear it (unless a new
  // take set it meanwhile), so it stops holding back updates and the consent switch.
  if (!state.busy_stuck_reported.exchange(true)) {
    spdlog::warn("busy flag stuck for {}s — ignoring it so update checks resume", elapsed);
    send_telemetry(state, "heal.busy_flag_stuck",
                   {{"stuck_for_s", static_cast<std::uint64_t>(elapsed)},
                    {"recording", state.recording.get()}});
  }
  state.take_started.with([&](std::optional<std::chrono::steady_clock::time_point>& marker) {
    if (marker == started) marker.reset();
  });
  return false;
}

namespace {

std::string resolve_install_id(CommandContext& state,
                               const std::optional<std::string>& webview_id) {
  const std::string current =
      (state.install_id ? state.install_id() : INSTALL_ID()).value_or(std::string());
  const std::string page = webview_id ? trim_unicode(*webview_id) : std::string();
  const bool adopt = page.size() == 36 && page != current && has_uuid_shape(page) &&
                     !page.starts_with(kFallbackIdPrefix);
  if (!adopt) return current;
  // The core keeps its id for this run; the page's one is read at the next start.
  if (!state.data_dir.empty()) write_install_record(state.data_dir / "install.json", page);
  if (!state.install_id_merge_reported.exchange(true)) {
    send_telemetry(state, "heal.install_id_merged",
                   {{"reported_id", current}, {"adopted_id", page}});
  }
  return page;
}

}  // namespace

CommandAnswer command_open_external_url(const CommandCall& call) {
  auto url = call.args().required<std::string>("url");
  if (!url) return answer_error(url.error());
  if (url->size() < 8 || !url->starts_with("https://")) {
    return answer_error(AppError::other("only https URLs allowed"));
  }
  return answer_void(launch(*call.state, "open url", *url));
}

CommandAnswer command_mac_permissions(const CommandCall&) {
  nlohmann::ordered_json value;
  value["accessibility"] = true;
  value["microphone"] = "granted";
  return answer_value(value);
}

CommandAnswer command_request_accessibility(const CommandCall&) {
  return answer_value(true);
}

CommandAnswer command_request_microphone(const CommandCall&) {
  return answer_null();
}

CommandAnswer command_open_privacy_settings(const CommandCall& call) {
  auto pane = call.args().required<std::string>("pane");
  if (!pane) return answer_error(pane.error());
  // Settings addresses of another desktop: offered by the pages only there, so here they
  // normally find no handler and answer the launcher's error.
  std::string address;
  if (*pane == "microphone") {
    address = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  } else if (*pane == "accessibility") {
    address = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  } else {
    return answer_error(AppError::other(fmt::format("unknown settings pane: {}", *pane)));
  }
  return answer_void(launch(*call.state, "open settings", address));
}

CommandAnswer command_device_machine_id(const CommandCall& call) {
  auto id = device_machine_id(*call.state);
  return answer_value(id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr));
}

CommandAnswer command_is_busy(const CommandCall& call) {
  return answer_value(is_busy(*call.state));
}

CommandAnswer command_microphone_blocked(const CommandCall&) {
  // This desktop has no microphone privacy switch: access is never denied by the system.
  return answer_value(false);
}

CommandAnswer command_open_mic_settings(const CommandCall& call) {
  return answer_void(launch(*call.state, "open mic settings", "ms-settings:privacy-microphone"));
}

CommandAnswer command_resolve_install_id(const CommandCall& call) {
  auto webview_id = call.args().optional<std::string>("webviewId");
  if (!webview_id) return answer_error(webview_id.error());
  return answer_value(resolve_install_id(*call.state, *webview_id));
}

}  // namespace sorv_lib::commands
