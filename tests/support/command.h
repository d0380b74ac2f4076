// Running the command-line tools the tests check our output with (flac, sox, pactl...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sorv_test {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output (add 2>&1 to the command for standard error too)
};

// Runs `command` through /bin/sh and waits for it.
CommandResult run_command(const std::string& command);

// Quotes a path or word for /bin/sh.
std::string shell_quote(const std::string& word);

// Raw signed 16-bit little-endian sample files.
std::vector<std::int16_t> read_s16(const std::filesystem::path& path);
void write_s16(const std::filesystem::path& path, const std::vector<std::int16_t>& samples);

}  // namespace sorv_test
