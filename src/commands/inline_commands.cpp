// The small commands of the package test and the system idle time. They run at once on the
// event loop and never fail.
#include "commands/bodies.h"

namespace sorv_lib::commands {

namespace {
// Asked afresh on every call: the process may not change, but nothing here caches it.
bool runs_from_package(const CommandContext& state) {
  return state.platform.system->package_full_name().has_value();
}
}  // namespace

CommandAnswer command_distribution_channel(const CommandCall& call) {
  return answer_value(runs_from_package(*call.state) ? "msix" : "direct");
}

CommandAnswer command_is_msix_package(const CommandCall& call) {
  return answer_value(runs_from_package(*call.state));
}

CommandAnswer command_system_idle_seconds(const CommandCall& call) {
  auto& system = *call.state->platform.system;
  auto last_input = system.last_input_tick();
  if (!last_input) return answer_null();
  // Unsigned 32-bit subtraction: a wrap of the millisecond counter still gives the true gap.
  std::uint32_t idle_ms = system.tick_count() - *last_input;
  return answer_value(idle_ms / 1000u);
}

}  // namespace sorv_lib::commands
