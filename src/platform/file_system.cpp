#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>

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
  int close_now() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::atomic<unsigned> g_temp_counter{0};

class LocalFileSystem final : public FileSystem {
 public:
  Result<std::string> read_file(const fs::path& path) override {
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(AppError::io_errno(fmt::format("open {}", path.string()), errno));
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(AppError::io_errno(fmt::format("read {}", path.string()), errno));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) override {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path temp = dir / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(),
                                            g_temp_counter.fetch_add(1));
    FdGuard fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0)
      return fail(AppError::io_errno(fmt::format("create {}", temp.string()), errno));
    auto cleanup_error = [&](std::string_view what) {
      int err = errno;
      fd.close_now();
      ::unlink(temp.c_str());
      return fail(AppError::io_errno(fmt::format("{} {}", what, path.string()), err));
    };
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return cleanup_error("write");
      }
      done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return cleanup_error("fsync");
    if (fd.close_now() != 0) return cleanup_error("close");
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return fail(AppError::io_errno(fmt::format("rename {}", path.string()), err));
    }
    // Make the rename itself durable.
    FdGuard dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
    return {};
  }

  Result<void> create_dirs(const fs::path& path) override {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return {};
    fs::path partial;
    for (const auto& part : path) {
      partial /= part;
      if (partial.empty() || fs::is_directory(partial, ec)) continue;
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
};

}  // namespace

std::shared_ptr<FileSystem> make_local_file_system() {
  return std::make_shared<LocalFileSystem>();
}

}  // namespace sorv_lib::platform
