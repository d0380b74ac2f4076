// The set of platform services one process uses. Built once at process start (real
// services) or by a test (doubles), then shared.
#pragma once

#include <memory>

#include "platform/audio_capture.h"
#include "platform/clock.h"
#include "platform/credential_store.h"
#include "platform/data_protector.h"
#include "platform/file_system.h"
#include "platform/system_queries.h"

namespace sorv_lib::platform {

struct Platform {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<FileSystem> files;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<DataProtector> protector;
  std::shared_ptr<SystemQueries> system;  // package identity, last user input
  std::shared_ptr<AudioCapture> audio;    // sound devices and capture streams
};

// The real services every mode uses: clock, files, the Secret Service credentials and the
// data protector keyed from them. No desktop library is loaded: `system` and `audio` are null.
Platform make_linux_platform();
// The same with the desktop's own services (X11 system queries, PulseAudio capture); only
// the desktop program links it.
Platform make_desktop_platform();

// The `sorvanel` command: the running executable, or the command beside it when this is the
// desktop program the command handed over to. None when the executable cannot be read.
std::optional<std::filesystem::path> command_path();
// The desktop program beside the running executable.
std::optional<std::filesystem::path> desktop_program_path();

// The user's data folder: $XDG_DATA_HOME (else ~/.local/share) + the application
// identifier. None when neither variable is set.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace sorv_lib::platform
