// Reading a whole small file (settings, client configuration) with the operating system's
// error kept, so callers can tell "not found" from other failures and word their own texts.
#pragma once

#include <filesystem>
#include <string>

namespace sorv_lib::mcp {

struct FileRead {
  std::string bytes;
  int error = 0;  // errno of the failure, 0 when read
};
FileRead read_text_file(const std::filesystem::path& path);

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace sorv_lib::mcp
