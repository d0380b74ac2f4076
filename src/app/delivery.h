// Text delivery as the desktop process runs it: the X11 and AT-SPI services, and what
// delivery needs of the application, filled here: notices through the application handle
// that first-turn setup registers, the UI language, the paste-last hotkey of the settings and
// its live flag, display labels and telemetry.
//
// Three links are filled by the wiring of the pieces that own them: the take's notice time, the
// paste-last hotkey's status flag and the hotkey handler's held key. Until they are set, no
// notice time is marked, the paste-last hotkey counts as not live and no hotkey as held (no
// hotkey is live before the hotkeys are applied).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/state.h"
#include "desktop/delivery.h"

namespace sorv_lib {

class AppDeliveryHost final : public desktop::DeliveryHost {
 public:
  AppDeliveryHost(std::shared_ptr<SettingsHolder> settings,
                  std::function<std::string()> ui_language);

  // The take's mark_notice_time.
  void set_mark_notice_time(std::function<void()> mark);
  // The paste-last hotkey's status flag.
  void set_paste_last_live(std::function<bool()> live);
  // Whether the hotkey handler sees a held take's key down.
  void set_hotkey_held(std::function<bool()> held);

  bool notices_ready() override;
  void emit_error(const std::string& message) override;
  std::string ui_language() override;
  std::optional<std::string> paste_last_hotkey_setting() override;
  bool paste_last_hotkey_live() override;
  std::string hotkey_display_label(const std::string& hotkey, const std::string& language) override;
  void telemetry(const std::string& name, nlohmann::ordered_json properties) override;
  bool hotkey_held() override;

 private:
  std::shared_ptr<SettingsHolder> settings_;
  std::function<std::string()> ui_language_;
  std::mutex links_mutex_;
  std::function<void()> mark_notice_time_;
  std::function<bool()> paste_last_live_;
  std::function<bool()> hotkey_held_;
};

// The process's delivery over the real services of this desktop. Nothing opens a display
// until the first delivery needs it.
// `accessibility` is the layer the process reads other programs through (accessibility_on_loop
// in the desktop process).
std::shared_ptr<desktop::Delivery> make_desktop_delivery(
    std::shared_ptr<AppDeliveryHost> host, std::shared_ptr<platform::Clock> clock,
    std::shared_ptr<platform::Accessibility> accessibility);

}  // namespace sorv_lib
