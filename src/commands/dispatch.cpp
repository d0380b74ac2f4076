#include "commands/dispatch.h"

namespace sorv_lib::commands {

void dispatch_command(const std::shared_ptr<AppState>&, const std::string& name, const nlohmann::json&,
                      CommandReply reply) {
  reply({false, nlohmann::json("unknown command: " + name)});
}

}  // namespace sorv_lib::commands
