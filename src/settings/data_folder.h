// The data folder's privacy: what start-up does to an existing data folder before it reads
// anything from it. Every mode of the program (desktop, MCP, console) calls it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace sorv_lib {

// The files the program replaces through a temporary file in the data folder.
const std::vector<std::string>& data_file_names();

// Narrows the folder and everything in it to the user alone (folders 0700, files 0600),
// logging once what was repaired, and removes the temporary files of saves that a killed
// process left behind. Failures are logged; nothing here stops start-up.
void secure_data_folder(platform::FileSystem& files, const std::filesystem::path& dir);

}  // namespace sorv_lib
