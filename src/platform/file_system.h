// The file operations the core makes on its data folder. Tests wrap the real one to
// inject failures (as root, permissions never make a write fail). Thread-safe.
//
// Everything written here is private to the user: folders 0700, files 0600. Reads take only
// regular files up to kMaxFileBytes, so a FIFO or a device put in a file's place can neither
// block a reader nor exhaust its memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ground/error.h"

namespace sorv_lib::platform {

namespace fs = std::filesystem;

// The largest file any reader takes.
inline constexpr std::uint64_t kMaxFileBytes = 16 * 1024 * 1024;

// What is at a path, symbolic links followed.
enum class FileKind { Missing, Regular, Directory, Other };
struct FileInfo {
  FileKind kind = FileKind::Missing;
  std::uint64_t size = 0;
};

// One whole-file read, with the operating system's error kept for callers that word their
// own texts and must tell "not found" from other failures.
struct FileRead {
  std::string bytes;
  int error = 0;        // errno of an operating-system failure
  std::string refused;  // why the file was not read: "not a regular file", "larger than 16 MiB"
  bool ok() const { return error == 0 && refused.empty(); }
  // "No such file or directory (os error 2)", or the refusal.
  std::string error_text() const;
};
FileRead read_regular_file(const fs::path& path, std::uint64_t max_bytes = kMaxFileBytes);

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The mode of a file that write_file_atomic replaces: 0600, or that of the file it replaces
// (another program's file that the user may have shared on purpose).
enum class FileMode { Private, KeepExisting };

// A file that grows while its data arrives (a take while it records). Each append lands
// whole or not at all: a failed one is cut off again. One owner, one thread at a time.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual Result<void> append(std::string_view bytes) = 0;
  // Makes what was appended so far durable.
  virtual Result<void> sync() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole file; an Io error when it is missing, unreadable, no regular file or larger than
  // kMaxFileBytes.
  virtual Result<std::string> read_file(const fs::path& path) = 0;
  // The same for files that may be larger, up to `max_bytes`.
  virtual Result<std::string> read_file_up_to(const fs::path& path, std::uint64_t max_bytes) = 0;
  // Replaces the file's content atomically: a temporary file in the same folder, fsync,
  // rename. The file gets mode 0600 (or, with KeepExisting, the mode of the file it
  // replaces). A reader never sees a torn file. A symbolic link is written through: the file
  // it names is replaced and the link stays (when it names a FIFO, a device or a folder, the
  // link itself is replaced instead).
  virtual Result<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                                         FileMode mode) = 0;
  Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
    return write_file_atomic(path, bytes, FileMode::Private);
  }
  // Creates a new file, mode 0600, to append to; fails when something is there already. Its
  // name is durable in the folder when this returns.
  virtual Result<std::unique_ptr<AppendFile>> create_append_file(const fs::path& path) = 0;
  // Creates the folder and missing parents with mode 0700.
  virtual Result<void> create_dirs(const fs::path& path) = 0;
  virtual Result<void> rename(const fs::path& from, const fs::path& to) = 0;
  // Removing a missing file is a success.
  virtual Result<void> remove(const fs::path& path) = 0;
  virtual bool exists(const fs::path& path) = 0;
  virtual FileInfo info(const fs::path& path) = 0;
  // Takes group and other access away from the folder itself and from the named entries in
  // it: a regular file, or a folder with every folder and regular file inside it. Symbolic
  // links are not followed, and nothing else in the folder is touched. The paths whose mode
  // changed, the folder itself first when it was one of them.
  virtual Result<std::vector<fs::path>> narrow_to_private(
      const fs::path& folder, const std::vector<std::string>& entries) = 0;
  // Removes the temporary files that write_file_atomic left in `folder` for the given file
  // names when its process died during a save (the process that made one no longer runs).
  // The paths removed.
  virtual Result<std::vector<fs::path>> remove_stale_temp_files(
      const fs::path& folder, const std::vector<std::string>& names) = 0;
};

// The real file system.
std::shared_ptr<FileSystem> make_local_file_system();

}  // namespace sorv_lib::platform
