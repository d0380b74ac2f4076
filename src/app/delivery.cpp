/*
 * Implements the application side of text delivery and assembles the X11 delivery around it.
 * AppDeliveryHost answers the delivery's questions from the settings holder, the process-wide
 * application handle and three callbacks that the wiring sets later. Each callback is copied out
 * under links_mutex_ and called after the lock is released, so a callback that runs long or calls
 * back into the host never holds the mutex. An unset callback counts as false or does nothing.
 */
#include "app/delivery.h"

#include "app/setup.h"
#include "desktop/hotkey_binding.h"
#include "net/telemetry.h"

namespace sorv_lib {

AppDeliveryHost::AppDeliveryHost(std::shared_ptr<SettingsHolder> settings,
                                 std::function<std::string()> ui_language)
    : settings_(std::move(settings)), ui_language_(std::move(ui_language)) {}

void AppDeliveryHost::set_mark_notice_time(std::function<void()> mark) {
  std::lock_guard lock(links_mutex_);
  mark_notice_time_ = std::move(mark);
}

void AppDeliveryHost::set_paste_last_live(std::function<bool()> live) {
  std::lock_guard lock(links_mutex_);
  paste_last_live_ = std::move(live);
}

void AppDeliveryHost::set_hotkey_held(std::function<bool()> held) {
  std::lock_guard lock(links_mutex_);
  hotkey_held_ = std::move(held);
}

bool AppDeliveryHost::hotkey_held() {
  std::function<bool()> held;
  {
    std::lock_guard lock(links_mutex_);
    held = hotkey_held_;
  }
  // An empty function converts to false, so before set_hotkey_held runs no hotkey counts as held,
  // without calling anything.
  return held && held();
}

bool AppDeliveryHost::notices_ready() {
  // True only between app_setup storing the shell in the process-wide handle and forget_app_handle
  // clearing it.
  return APP_HANDLE() != nullptr;
}

void AppDeliveryHost::emit_error(const std::string& message) {
  std::function<void()> mark;
  {
    std::lock_guard lock(links_mutex_);
    mark = mark_notice_time_;
  }
  // The notice time is marked before the emit and even when there is no handle to emit through.
  if (mark) mark();
  if (auto app = APP_HANDLE()) app->emit_all("sorv:error", message);
}

std::string AppDeliveryHost::ui_language() {
  // Without a language source the answer is "en".
  return ui_language_ ? ui_language_() : "en";
}

std::optional<std::string> AppDeliveryHost::paste_last_hotkey_setting() {
  // Read from a fresh snapshot on each call, so a settings change shows at the next delivery.
  return settings_snapshot(*settings_).paste_last_hotkey;
}

bool AppDeliveryHost::paste_last_hotkey_live() {
  std::function<bool()> live;
  {
    std::lock_guard lock(links_mutex_);
    live = paste_last_live_;
  }
  return live && live();
}

std::string AppDeliveryHost::hotkey_display_label(const std::string& hotkey,
                                                  const std::string& language) {
  return desktop::hotkey_display_label(hotkey, language);
}

void AppDeliveryHost::telemetry(const std::string& name, nlohmann::ordered_json properties) {
  // The delivery outcome of the event is ignored.
  telemetry_capture(name, std::move(properties), [](bool) {});
}

std::shared_ptr<desktop::Delivery> make_desktop_delivery(
    std::shared_ptr<AppDeliveryHost> host, std::shared_ptr<platform::Clock> clock,
    std::shared_ptr<platform::Accessibility> accessibility) {
  desktop::DeliveryServices services;
  services.windows = platform::make_x11_desktop_windows();
  services.accessibility = std::move(accessibility);
  services.input = platform::make_xtest_input_sender();
  // What we hold on the clipboard at exit outlives us: this program keeps serving it.
  platform::X11ClipboardLimits limits;
  // On Linux this path names the running executable, so the keeper is this same program.
  limits.keeper_program = "/proc/self/exe";
  services.clipboard = platform::make_x11_clipboard_host(limits);
  services.clock = std::move(clock);
  services.host = std::move(host);
  return desktop::Delivery::create(std::move(services));
}

}  // namespace sorv_lib
