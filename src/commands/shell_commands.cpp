// The commands of the application shell: the feature matrix of this build's lane, the UI
// language the tray follows, and the main window's report of its first real view.
#include <spdlog/spdlog.h>

#include "commands/bodies.h"
#include "ground/phase.h"
#include "settings/caps.h"

namespace sorv_lib::commands {

CommandAnswer command_platform_caps(const CommandCall& call) {
  const auto& system = call.state->platform.system;
  const bool packaged = system && system->package_full_name().has_value();
  return answer_value(platform_caps(packaged));
}

CommandAnswer command_set_tray_language(const CommandCall& call) {
  auto lang = call.args().required<std::string>("lang");
  if (!lang) return answer_error(lang.error());
  if (!call.state->set_tray_language) return answer_error(AppError::other("no application shell"));
  return answer_void(call.state->set_tray_language(*lang));
}

CommandAnswer command_ui_language(const CommandCall& call) {
  return answer_value(call.state->ui_language ? call.state->ui_language() : std::string("en"));
}

// The main window says when its first real view (the sign-in page, or the home view with its
// figures and rows) has been painted. Logged once per process, so a user's log shows how long
// the start took; a page loaded again later, or another window, adds nothing.
//
// Its listeners are up by then and the user sees the window: notices of the start-up that
// were held for it go out now.
CommandAnswer command_first_view_painted(const CommandCall& call) {
  if (call.request.window != "main") return answer_void(Result<void>{});
  if (!call.state->first_view_reported.exchange(true)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - BOOT_INSTANT);
    spdlog::info("first view painted in {} ms after start", ms.count());
  }
  if (call.state->notices) call.state->notices->page_listening();
  return answer_void(Result<void>{});
}

}  // namespace sorv_lib::commands
