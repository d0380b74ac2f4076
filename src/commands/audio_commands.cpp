// The microphone list for the settings page.
#include "audio/audio.h"
#include "commands/bodies.h"

namespace sorv_lib::commands {

CommandAnswer command_list_mics(const CommandCall& call) {
  const auto& capture = call.state->platform.audio;
  // Without a capture layer the command fails before listing. Otherwise a listing error passes
  // through answer_result, and each mic becomes one array element, so no mics answers [].
  if (!capture) return answer_error(AppError::audio("no audio capture layer"));
  return answer_result(audio::list_mics(*capture), [](const std::vector<audio::MicEntry>& mics) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& mic : mics) out.push_back(audio::mic_entry_json(mic));
    return out;
  });
}

}  // namespace sorv_lib::commands
