/*
 * Reads a whole file with POSIX calls in 64 KiB chunks, keeping errno on failure, and turns an
 * errno into its system text followed by the number.
 */
#include "mcp/text_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace sorv_lib::mcp {

FileRead read_text_file(const std::filesystem::path& path) {
  FileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      // A failed read drops the bytes read so far, so a nonzero error always comes with empty
      // bytes.
      out.bytes.clear();
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace sorv_lib::mcp
