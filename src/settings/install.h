// The install record ("install.json" in the data folder): a random install id kept across
// runs and the version that last ran. Start-up refreshes it and publishes the id and the
// version it was updated from for the health report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sorv_lib {

struct InstallInfo {
  std::string install_id;
  std::optional<std::string> updated_from;
};

// Reads, refreshes and rewrites the record, then publishes the values. Never fails.
void load_install_record(const std::filesystem::path& data_dir);
// The same steps, returning what was published (used by load_install_record).
InstallInfo refresh_install_record(const std::filesystem::path& data_dir);
// Writes {"install_id", "last_version"} pretty-printed; errors are ignored.
void write_install_record(const std::filesystem::path& path, const std::string& install_id);

// A new version 4 UUID in lower case; the time-based fallback form when the random source
// fails. `random_ok` = false forces the fallback (tests).
std::string new_install_id(bool random_ok = true);

// The published values: none until start-up ran the install record step.
std::optional<std::string> INSTALL_ID();
std::optional<std::string> UPDATED_FROM();

}  // namespace sorv_lib
