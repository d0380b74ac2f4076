// The sqlite3 command-line shell as an independent peer for store tests: builds fixture
// files from SQL scripts and reads files back without going through our own wrapper.
#pragma once

#include <filesystem>
#include <string>

namespace sorv_test {

struct ShellResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// Runs `sql` (one or more statements or dot-commands) against the database file.
ShellResult sqlite3_shell(const std::filesystem::path& db, const std::string& sql);
// As above with the script read from a file.
ShellResult sqlite3_shell_file(const std::filesystem::path& db,
                               const std::filesystem::path& script);

}  // namespace sorv_test
