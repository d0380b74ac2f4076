// The commands of the application shell: the feature matrix of this build's lane and the UI
// language the tray follows.
#include "settings/caps.h"
#include "commands/glue.h"

namespace sorv_lib::commands {

CommandAnswer glue_platform_caps(const CommandCall& call) {
  const auto& system = call.state->platform.system;
  const bool packaged = system && system->package_full_name().has_value();
  return answer_value(platform_caps(packaged));
}

CommandAnswer glue_set_tray_language(const CommandCall& call) {
  auto lang = call.args().required<std::string>("lang");
  if (!lang) return answer_error(lang.error());
  if (!call.state->set_tray_language) return answer_error(AppError::other("no application shell"));
  return answer_void(call.state->set_tray_language(*lang));
}

CommandAnswer glue_ui_language(const CommandCall& call) {
  return answer_value(call.state->ui_language ? call.state->ui_language() : std::string("en"));
}

}  // namespace sorv_lib::commands
