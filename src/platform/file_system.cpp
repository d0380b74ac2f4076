/*
 * Implements the local FileSystem on POSIX calls. Reads look at a path's kind and size both before
 * and after opening it. Atomic writes go to a uniquely named temporary file beside the target,
 * which is fsynced and then renamed over it. Growing files are appended through LocalAppendFile,
 * which cuts off a partly written append. Temporary names carry the process id and a per-process
 * counter, which is how remove_stale_temp_files later tells leftovers of dead processes. FdGuard
 * owns every descriptor opened here, so each early return closes it.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace sorv_lib::platform {

namespace {

// Closes a file descriptor when it leaves scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { close_now(); }
  int get() const { return fd_; }
  // Hands the descriptor to a new owner and leaves -1, so the destructor no longer closes it;
  // create_append_file passes it to LocalAppendFile this way.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Returns close's result so a failed close can count as a failed write; fd_ is -1 afterwards, so
  // the destructor never closes the same number twice.
  int close_now() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Incremented atomically so two saves on different threads never build the same temporary name;
// the pid in the name keeps processes apart.
std::atomic<unsigned> g_temp_counter{0};

constexpr std::string_view kTempInfix = ".tmp-";

// ".NAME.tmp-PID-N", beside the file it will replace.
fs::path temp_path_for(const fs::path& target) {
  // A bare file name has no parent, so its temporary goes into the current folder. Example:
  // "data/state.json" in process 1234 with counter 7 gives "data/.state.json.tmp-1234-7".
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return dir / fmt::format(".{}{}{}-{}", target.filename().string(), kTempInfix, ::getpid(),
                           g_temp_counter.fetch_add(1));
}

// The process id in a temporary file's name made for `name`, when the name has that form.
std::optional<pid_t> temp_file_owner(std::string_view file_name, std::string_view name) {
  // Example: name "state.json" and file ".state.json.tmp-1234-7" give rest "1234-7", a dash at 4
  // and pid 1234.
  const std::string prefix = fmt::format(".{}{}", name, kTempInfix);
  if (!file_name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = file_name.substr(prefix.size());
  const auto dash = rest.find('-');
  // Rejects a missing dash, an empty pid ("-7") and an empty counter ("1234-").
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  // The pid must fill every character before the dash and be positive, so "12a4-7" and "0-7" are
  // refused.
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return std::nullopt;
  for (char c : rest.substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return pid;
}

// Where a write to `path` lands. A chain of symbolic links is followed to the file it names
// when that is a regular file, or nothing yet in an existing folder; a link to anything else
// (a FIFO, a device, a folder, a loop) is replaced itself.
fs::path write_target(const fs::path& path) {
  fs::path current = path;
  // A chain longer than 40 links, or a loop, ends the loop and returns `path`, so the link itself
  // is replaced.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (hops == 0) return path;
      std::error_code ec;
      const fs::path parent = current.has_parent_path() ? current.parent_path() : fs::path(".");
      // A dangling link is written through only when the folder of its target exists. Example: a
      // -> missing/b with no folder "missing" gives a.
      return fs::is_directory(parent, ec) ? current : path;
    }
    // A non-link `path` is returned whatever its kind; a chain ending in a FIFO, device or folder
    // gives back `path`.
    if (!S_ISLNK(st.st_mode)) return (hops == 0 || S_ISREG(st.st_mode)) ? current : path;
    std::error_code ec;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return path;
    // A relative link target is resolved against the folder that holds the link.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return path;
}

// size_ counts the bytes of every fully successful append and is the length a failed one is cut
// back to; it starts at 0 because create_append_file only hands over files it has just created.
class LocalAppendFile final : public AppendFile {
 public:
  LocalAppendFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

  Result<void> append(std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write may take fewer bytes than asked; the loop resumes after the part written, and EINTR
      // retries.
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // errno is saved before ftruncate and formatting can overwrite it.
        const int err = errno;
        // A part written before the failure would shift everything appended after it.
        if (done > 0) (void)::ftruncate(fd_.get(), static_cast<off_t>(size_));
        return fail(AppError::io_errno(fmt::format("write {}", path_.string()), err));
      }
      done += static_cast<std::size_t>(n);
    }
    size_ += done;
    return {};
  }

  Result<void> sync() override {
    if (::fdatasync(fd_.get()) != 0) {
      return fail(AppError::io_errno(fmt::format("fsync {}", path_.string()), errno));
    }
    return {};
  }

 private:
  FdGuard fd_;
  fs::path path_;
  std::uint64_t size_ = 0;
};

class LocalFileSystem final : public FileSystem {
 public:
  using FileSystem::write_file_atomic;
  Result<std::string> read_file(const fs::path& path) override {
    return read_file_up_to(path, kMaxFileBytes);
  }

  Result<std::string> read_file_up_to(const fs::path& path, std::uint64_t max_bytes) override {
    FileRead read = read_regular_file(path, max_bytes);
    // An operating-system failure is checked first; read_regular_file sets either error or
    // refused, never both.
    if (read.error) {
      return fail(AppError::io_errno(fmt::format("read {}", path.string()), read.error));
    }
    if (!read.refused.empty()) {
      return fail(AppError::io(fmt::format("read {}: {}", path.string(), read.refused)));
    }
    return std::move(read.bytes);
  }

  Result<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                                 FileMode mode) override {
    // Links are resolved first so the temporary sits beside the file really replaced and the
    // rename lands on it.
    const fs::path target = write_target(path);
    mode_t file_mode = 0600;
    struct stat existing {};
    // With KeepExisting, a missing target or one that is not a regular file still gets 0600; the
    // mask 07777 also keeps setuid, setgid and sticky bits.
    if (mode == FileMode::KeepExisting && ::stat(target.c_str(), &existing) == 0 &&
        S_ISREG(existing.st_mode)) {
      file_mode = existing.st_mode & 07777;
    }
    const fs::path temp = temp_path_for(target);
    // O_EXCL makes open fail instead of reusing an existing name, so nothing already at the
    // temporary path is written through.
    FdGuard fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0)
      return fail(AppError::io_errno(fmt::format("create {}", temp.string()), errno));
    // Every failure after the temporary exists closes and unlinks it, leaving the target
    // untouched; errno is read first because close and unlink may change it.
    auto cleanup_error = [&](std::string_view what) {
      int err = errno;
      fd.close_now();
      ::unlink(temp.c_str());
      return fail(AppError::io_errno(fmt::format("{} {}", what, path.string()), err));
    };
    // Set whatever the process's umask took away.
    if (::fchmod(fd.get(), file_mode) != 0) return cleanup_error("chmod");
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return cleanup_error("write");
      }
      done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename publishes it, or a crash could leave the name on
    // an empty or partial file.
    if (::fsync(fd.get()) != 0) return cleanup_error("fsync");
    if (fd.close_now() != 0) return cleanup_error("close");
    // The temporary lives in the target's folder, so rename replaces the target in one step on one
    // file system.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return fail(AppError::io_errno(fmt::format("rename {}", path.string()), err));
    }
    // Make the rename itself durable.
    const fs::path dir = temp.parent_path();
    FdGuard dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
    return {};
  }

  Result<std::unique_ptr<AppendFile>> create_append_file(const fs::path& path) override {
    // With O_CREAT, O_EXCL also fails when `path` is a symbolic link, so the file is always new
    // and starts empty.
    FdGuard fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      return fail(AppError::io_errno(fmt::format("create {}", path.string()), errno));
    }
    // On failure the file is unlinked, since this call has just created it.
    if (::fchmod(fd.get(), 0600) != 0) {
      const int err = errno;
      fd.close_now();
      ::unlink(path.c_str());
      return fail(AppError::io_errno(fmt::format("chmod {}", path.string()), err));
    }
    // The new name itself is durable before anything is appended.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    FdGuard dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
    return std::unique_ptr<AppendFile>(new LocalAppendFile(fd.release(), path));
  }

  Result<void> create_dirs(const fs::path& path) override {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return {};
    fs::path partial;
    // Builds the path one component at a time; an absolute path starts with "/", already a folder.
    for (const auto& part : path) {
      partial /= part;
      if (partial.empty() || fs::is_directory(partial, ec)) continue;
      // EEXIST is accepted, so a folder made meanwhile by another thread or process does not fail
      // the call.
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(AppError::io_errno(fmt::format("create folder {}", partial.string()), errno));
      }
    }
    return {};
  }

  Result<void> rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return fail(AppError::io_errno(fmt::format("rename {}", from.string()), errno));
    }
    return {};
  }

  Result<void> remove(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(AppError::io_errno(fmt::format("remove {}", path.string()), errno));
    }
    return {};
  }

  bool exists(const fs::path& path) override {
    std::error_code ec;
    return fs::exists(path, ec);
  }

  FileInfo info(const fs::path& path) override {
    struct stat st {};
    // Any stat failure, not only a missing path, reports kind Missing with size 0.
    if (::stat(path.c_str(), &st) != 0) return {};
    FileInfo out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
               : S_ISDIR(st.st_mode) ? FileKind::Directory
                                     : FileKind::Other;
    return out;
  }

  Result<std::vector<fs::path>> narrow_to_private(
      const fs::path& folder, const std::vector<std::string>& entries) override {
    std::vector<fs::path> changed;
    // 0 or the errno of a failed chmod; anything but a folder or a regular file is left alone.
    auto narrow = [&](const fs::path& p, const struct stat& st) -> int {
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return 0;
      const mode_t allowed = S_ISDIR(st.st_mode) ? 0700 : 0600;
      // Only bits outside `allowed` trigger a chmod. Example: a file with 0755 becomes 0600, and
      // one with 0700 also becomes 0600, losing owner execute; 0400 stays.
      if ((st.st_mode & 0777 & ~allowed) == 0) return 0;
      if (::chmod(p.c_str(), st.st_mode & allowed) != 0) return errno;
      changed.push_back(p);
      return 0;
    };
    auto failed = [](const fs::path& p, int err) {
      return fail(AppError::io_errno(fmt::format("chmod {}", p.string()), err));
    };
    struct stat root {};
    // stat follows a link, so `folder` may be a link to a folder; its entries are examined with
    // lstat.
    if (::stat(folder.c_str(), &root) != 0) {
      return fail(AppError::io_errno(fmt::format("inspect {}", folder.string()), errno));
    }
    if (!S_ISDIR(root.st_mode)) {
      return fail(AppError::io(fmt::format("inspect {}: not a folder", folder.string())));
    }
    // The folder is narrowed first, so it leads the returned list when its mode changed.
    if (int err = narrow(folder, root)) return failed(folder, err);
    for (const auto& name : entries) {
      const fs::path entry = folder / name;
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) continue;  // missing, or a link: left as it is
      if (int err = narrow(entry, st)) return failed(entry, err);
      if (!S_ISDIR(st.st_mode)) continue;
      std::error_code ec;
      // The walk skips folders it may not list; an error while walking ends the walk of that entry
      // without failing the call.
      fs::recursive_directory_iterator it(entry, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (int err = narrow(it->path(), st)) return failed(it->path(), err);
      }
    }
    return changed;
  }

  Result<std::vector<fs::path>> remove_stale_temp_files(
      const fs::path& folder, const std::vector<std::string>& names) override {
    std::vector<fs::path> removed;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(AppError::io_errno(fmt::format("list {}", folder.string()), ec.value()));
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string file_name = it->path().filename().string();
      for (const auto& name : names) {
        // The first name whose temporary form matches decides; every path through the body then
        // leaves the inner loop.
        auto owner = temp_file_owner(file_name, name);
        if (!owner) continue;
        // A running process may be in the middle of its save; a pid of another user's
        // process (EPERM) counts as running.
        if (*owner == ::getpid() || ::kill(*owner, 0) == 0 || errno != ESRCH) break;
        // A failed unlink is not reported; the path just stays out of the result.
        if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
        break;
      }
    }
    return removed;
  }
};

}  // namespace

std::string FileRead::error_text() const {
  return refused.empty() ? os_error_text(error) : refused;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

FileRead read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  FileRead out;
  auto refuse_kind = [&](const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      out.error = EISDIR;  // as reading a folder fails
      return true;
    }
    if (!S_ISREG(st.st_mode)) {
      out.refused = "not a regular file";
      return true;
    }
    // Example: with 16 MiB as max_bytes, a file of exactly 16 MiB is read and one byte more is
    // refused as "larger than 16 MiB"; the MiB count rounds down.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
      out.refused = fmt::format("larger than {} MiB", max_bytes / (1024 * 1024));
      return true;
    }
    return false;
  };
  // Look before opening: opening a FIFO waits for a writer, opening a device can act on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.error = errno;
    return out;
  }
  if (refuse_kind(st)) return out;
  // The path may have changed since: open without waiting and look again at what is open.
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    out.error = errno;
    return out;
  }
  // fstat checks the very file opened, so a swap between stat and open is caught here.
  if (::fstat(fd.get(), &st) != 0) {
    out.error = errno;
    return out;
  }
  if (refuse_kind(st)) return out;
  out.bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      // Bytes are cleared on failure, so a caller never gets part of a file together with an
      // error.
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
    // A file exactly max_bytes long is accepted; only growth past it is refused.
    if (out.bytes.size() > max_bytes) {  // it grew while being read
      out.bytes.clear();
      out.refused = fmt::format("larger than {} MiB", max_bytes / (1024 * 1024));
      return out;
    }
  }
  return out;
}

std::shared_ptr<FileSystem> make_local_file_system() {
  return std::make_shared<LocalFileSystem>();
}

}  // namespace sorv_lib::platform
