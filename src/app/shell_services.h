// The desktop shell's own services that the pages call as "plugin:AREA|NAME": the operating
// system's facts, the application's identity, the calling window's show, hide, unminimize and
// focus, the updater and the process restart. The permission table decides who may call what;
// the updater and the restart answer the main window only. A granted key that no page calls
// answers "Command {} not found".
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app_shell.h"
#include "window/updater.h"

namespace sorv_lib {

// Called on the loop thread; `updater` may be null (a shell without one). Network and disk
// work of the updater runs on `runtime`'s blocking pool and answers from there.
void serve_shell_service(platform::AppShell& shell, const std::string& caller,
                         const std::string& name, const nlohmann::json& args,
                         const platform::PageReply& reply,
                         std::shared_ptr<window::UpdateService> updater,
                         std::shared_ptr<Runtime> runtime);

// The update service of this install, from the application configuration's "updater" member.
std::shared_ptr<window::UpdateService> make_update_service(const std::filesystem::path& exe);

}  // namespace sorv_lib
