/*
 * Runs shell commands and captures their standard output, quotes words for the shell, and moves
 * raw 16-bit samples between files and vectors.
 */
#include "support/command.h"

#include <sys/wait.h>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "support/test_support.h"

namespace sorv_test {

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  const int status = ::pclose(pipe);
  // A failed popen, or a command ended by a signal, leaves exit_code at -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::int16_t> read_s16(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  // An odd trailing byte is dropped; bytes are copied as they are, so samples take the host's byte
  // order.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

void write_s16(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * 2));
}

}  // namespace sorv_test
