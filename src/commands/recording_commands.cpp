// The recording commands of the pages: start, stop and cancel a take, and let the bar settle
// after a notice. The take itself is dictation's; these only call it in the right order.
#include "commands/bodies.h"

#include "dictation/take.h"

namespace sorv_lib::commands {

namespace {

AppError no_take() {
  return AppError::other("dictation is not available in this process");
}

}  // namespace

asio::awaitable<CommandAnswer> command_start_recording(const CommandCall& call) {
  auto take = call.state->take;
  if (!take) co_return answer_error(no_take());
  // A take started from a page is a hands-free take, whether or not one runs already.
  take->services().latch->store(desktop::Latch::HandsFree);
  co_return answer_void(co_await take->start_dictation());
}

asio::awaitable<CommandAnswer> command_stop_recording(const CommandCall& call) {
  auto take = call.state->take;
  if (!take) co_return answer_error(no_take());
  co_return answer_void(co_await take->stop_dictation());
}

CommandAnswer command_cancel_recording(const CommandCall& call) {
  if (auto take = call.state->take) take->cancel_recording();
  return answer_null();
}

CommandAnswer command_settle_sorv_bar_notice(const CommandCall& call) {
  if (auto take = call.state->take) take->settle_bar_notice();
  return answer_null();
}

}  // namespace sorv_lib::commands
