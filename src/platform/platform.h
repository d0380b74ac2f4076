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

// The real services of this desktop.
Platform make_linux_platform();

// The user's data folder: $XDG_DATA_HOME (else ~/.local/share) + the application
// identifier. None when neither variable is set.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace sorv_lib::platform
