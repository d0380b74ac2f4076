// Helpers shared by the tests: temporary folders and the desktop-session check.
#pragma once

#include <filesystem>
#include <string>

namespace sorv_test {

// A fresh folder under the system temporary folder, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Where the tests find their fixtures and the programs they start. The paths are compiled into
// test_support.cpp alone, so the other test sources hold no absolute path and a clone in
// another folder reuses their cached objects.
std::filesystem::path source_dir();  // the source tree
std::string binary_path();           // the `sorvanel` command
std::string gtk_target_path();       // the GTK window that delivery tests type and paste into

// True inside scripts/with-desktop.sh (display, session bus and keyring present).
bool in_desktop_session();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Permission bits of a file or folder (e.g. 0600).
unsigned mode_of(const std::filesystem::path& path);

}  // namespace sorv_test

// Skips the current test outside of the desktop session.
#define SORV_REQUIRE_DESKTOP()                                                       \
  do {                                                                               \
    if (!::sorv_test::in_desktop_session()) GTEST_SKIP() << "needs with-desktop.sh"; \
  } while (0)
