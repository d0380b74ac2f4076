/*
 * Runs the sqlite3 command-line shell through `popen` with the database and a script on its
 * standard input, collecting merged output and the exit status. `sqlite3_shell` first writes
 * inline SQL to a script file beside the database, runs it the same way and removes the file
 * afterwards.
 */
#include "support/sqlite_shell.h"

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <fstream>

namespace sorv_test {

namespace {

// Quotes for a POSIX shell: each quote mark becomes '\'' (close, escaped quote, reopen), so a'b
// becomes 'a'\''b'.
std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

ShellResult sqlite3_shell_file(const std::filesystem::path& db,
                               const std::filesystem::path& script) {
  // -bail stops at the first failing statement; 2>&1 sends errors into the same pipe as the
  // output.
  std::string command = "sqlite3 -batch -bail " + quoted(db) + " < " + quoted(script) + " 2>&1";
  ShellResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  // When the pipe cannot be opened, the result keeps exit code -1 and empty output.
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), n);
  }
  int status = ::pclose(pipe);
  // A shell ended by a signal reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ShellResult sqlite3_shell(const std::filesystem::path& db, const std::string& sql) {
  auto script = db;
  script += ".script.sql";
  {
    // The inner scope closes the stream, so the script is flushed before the shell reads it.
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << sql << "\n";
  }
  auto result = sqlite3_shell_file(db, script);
  // The script is removed whatever the shell answered.
  std::filesystem::remove(script);
  return result;
}

}  // namespace sorv_test
