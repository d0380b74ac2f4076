// A whole platform of doubles for unit tests: fake clock, the real file system with fault
// injection, an in-memory credential store and a protector keyed from it.
#pragma once

#include "platform/memory/fake_clock.h"
#include "platform/memory/faulty_file_system.h"
#include "platform/memory/memory_audio_capture.h"
#include "platform/memory/memory_credential_store.h"
#include "platform/memory/memory_system_queries.h"
#include "platform/platform.h"

namespace sorv_lib::platform {

struct MemoryPlatform {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FaultyFileSystem> files = std::make_shared<FaultyFileSystem>();
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<DataProtector> protector = make_keyring_protector(credentials);
  std::shared_ptr<MemorySystemQueries> system = std::make_shared<MemorySystemQueries>();
  std::shared_ptr<MemoryAudioCapture> audio = std::make_shared<MemoryAudioCapture>();

  Platform platform() const {
    return Platform{clock, files, credentials, protector, system, audio};
  }
};

}  // namespace sorv_lib::platform
