// The file operations the core makes on its data folder. Tests wrap the real one to
// inject failures (as root, permissions never make a write fail). Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ground/error.h"

namespace sorv_lib::platform {

namespace fs = std::filesystem;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole file; an Io error when it is missing or unreadable.
  virtual Result<std::string> read_file(const fs::path& path) = 0;
  // Replaces the file's content atomically: a temporary file in the same folder, fsync,
  // rename. The file gets mode 0600. A reader never sees a torn file.
  virtual Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) = 0;
  // Creates the folder and missing parents with mode 0700.
  virtual Result<void> create_dirs(const fs::path& path) = 0;
  virtual Result<void> rename(const fs::path& from, const fs::path& to) = 0;
  // Removing a missing file is a success.
  virtual Result<void> remove(const fs::path& path) = 0;
  virtual bool exists(const fs::path& path) = 0;
};

// The real file system.
std::shared_ptr<FileSystem> make_local_file_system();

}  // namespace sorv_lib::platform
