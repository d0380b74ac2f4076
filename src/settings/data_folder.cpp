/*
 * Lists what the program keeps in its data folder and, at start-up, narrows those entries to
 * owner-only and clears leftover save temporaries. The file names come first and the database
 * files and folders are appended to them. Both lists are built once and returned by reference.
 */
#include "settings/data_folder.h"

#include <spdlog/spdlog.h>

namespace sorv_lib {

const std::vector<std::string>& data_file_names() {
  static const std::vector<std::string> names = {"settings.json", "settings.json.bad",
                                                 "session.json", "install.json", "last-crash.json"};
  return names;
}

const std::vector<std::string>& data_folder_entries() {
  // A function-local static, so the combined list is built once even with concurrent first calls.
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> all = data_file_names();
    for (const char* name : {"sorv.sqlite", "sorv.sqlite-wal", "sorv.sqlite-shm",
                             "sorv.sqlite-journal", "logs", "webview", "exports", "meetings",
                             "unsent"}) {
      all.emplace_back(name);
    }
    return all;
  }();
  return entries;
}

void secure_data_folder(platform::FileSystem& files, const std::filesystem::path& dir) {
  if (auto narrowed = files.narrow_to_private(dir, data_folder_entries()); !narrowed) {
    spdlog::warn("could not make the data folder private: {}", narrowed.error().text());
  } else if (!narrowed->empty() && narrowed->front() == dir) {
    spdlog::warn("data folder {} was open to other users: {} item(s) narrowed to owner-only",
                 dir.string(), narrowed->size());
  } else if (!narrowed->empty()) {
    // Inside a private folder nothing was exposed (the web views' storage makes its files
    // with the usual modes): no repair to report.
    spdlog::debug("{} item(s) in the data folder narrowed to owner-only", narrowed->size());
  }
  // Runs even when narrowing failed, and passes only the names replaced through a temporary file,
  // so the database files and folders are never looked at here.
  if (auto removed = files.remove_stale_temp_files(dir, data_file_names()); !removed) {
    spdlog::warn("could not look for stale temporary files: {}", removed.error().text());
  } else if (!removed->empty()) {
    spdlog::info("removed {} temporary file(s) left by an interrupted save in {}", removed->size(),
                 dir.string());
  }
}

}  // namespace sorv_lib
