// The bar commands of the pages: show and hide the bar windows, and the bar's clickable
// rectangle (read and dropped here: the pointer-hover poll decides which bar takes clicks).
#include "commands/bodies.h"
#include "dictation/bar.h"

namespace sorv_lib::commands {

namespace {

Result<dictation::Bar*> bar_windows(const CommandCall& call) {
  if (!call.state->bar)
    return fail(AppError::other("the bar windows are not part of this process"));
  return call.state->bar.get();
}

}  // namespace

CommandAnswer command_show_sorv_bar(const CommandCall& call) {
  auto bar = bar_windows(call);
  if (!bar) return answer_error(bar.error());
  return answer_void((*bar)->show_bar());
}

CommandAnswer command_hide_sorv_bar(const CommandCall& call) {
  auto bar = bar_windows(call);
  if (!bar) return answer_error(bar.error());
  return answer_void((*bar)->hide_bar());
}

CommandAnswer command_sorv_bar_clip(const CommandCall& call) {
  const auto args = call.args();
  for (const char* key : {"x", "y", "w", "h"}) {
    if (auto value = args.required<double>(key); !value) return answer_error(value.error());
  }
  if (call.request.window.empty()) {
    return answer_error(AppError::other("current webview is not a WebviewWindow"));
  }
  return answer_null();
}

}  // namespace sorv_lib::commands
