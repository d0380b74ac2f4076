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
// Everything the program keeps in the data folder: those files, the database with its
// companion files, and its folders.
const std::vector<std::string>& data_folder_entries();

// Narrows the folder and what the program keeps in it to the user alone (folders 0700, files
// 0600), logging the repair when the folder itself was open to others, and removes the
// temporary files of saves that a killed process left behind. Nothing else in the folder is
// touched. Failures are logged; nothing here stops start-up.
void secure_data_folder(platform::FileSystem& files, const std::filesystem::path& dir);

}  // namespace sorv_lib
