/*
 * Implements the shared test helpers with POSIX calls and the standard library: a temporary folder
 * made by mkdtemp and removed recursively on destruction, build paths taken from compile
 * definitions, the desktop-session check from the environment, and whole-file reads, writes and
 * permission reads.
 */
#include "support/test_support.h"

#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sorv_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sorv-test-XXXXXX").string();
  // mkdtemp fills in the six trailing X characters in place, so it needs the writable buffer of
  // tmpl, and the finished path is read back from tmpl.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path source_dir() {
  return SORV_SOURCE_DIR;
}
std::string binary_path() {
  return SORV_BINARY;
}
std::string gtk_target_path() {
  return SORV_GTK_TARGET;
}

bool in_desktop_session() {
  const char* marker = std::getenv("SORV_DESKTOP_SESSION");
  // The marker must be set and non-empty, while DISPLAY and the session bus address only need to
  // exist.
  return marker && *marker && std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; a failed
  // stat gives 0, the same as a file with no permissions.
  return st.st_mode & 07777;
}

}  // namespace sorv_test
