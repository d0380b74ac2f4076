// A file system for tests: the real one underneath, with failures injected on demand.
#pragma once

#include <functional>
#include <mutex>

#include "platform/file_system.h"

namespace sorv_lib::platform {

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(std::shared_ptr<FileSystem> inner = make_local_file_system())
      : inner_(std::move(inner)) {}

  // While set, every write, rename and folder creation fails with this Io error text.
  void fail_writes(std::string error_text = "No space left on device (os error 28)") {
    std::lock_guard lock(mutex_);
    write_error_ = std::move(error_text);
  }
  // Fails only writes whose path satisfies the predicate.
  void fail_writes_if(std::function<bool(const fs::path&)> predicate,
                      std::string error_text = "No space left on device (os error 28)") {
    std::lock_guard lock(mutex_);
    write_error_ = std::move(error_text);
    predicate_ = std::move(predicate);
  }
  void fail_reads(std::string error_text = "Input/output error (os error 5)") {
    std::lock_guard lock(mutex_);
    read_error_ = std::move(error_text);
  }
  void heal() {
    std::lock_guard lock(mutex_);
    write_error_.clear();
    read_error_.clear();
    predicate_ = nullptr;
  }
  int writes_attempted() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  Result<std::string> read_file(const fs::path& path) override {
    if (auto e = read_fault()) return fail(*e);
    return inner_->read_file(path);
  }
  using FileSystem::write_file_atomic;
  Result<void> write_file_atomic(const fs::path& path, std::string_view bytes,
                                 FileMode mode) override {
    if (auto e = write_fault(path)) return fail(*e);
    return inner_->write_file_atomic(path, bytes, mode);
  }
  Result<void> create_dirs(const fs::path& path) override {
    if (auto e = write_fault(path)) return fail(*e);
    return inner_->create_dirs(path);
  }
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    if (auto e = write_fault(to)) return fail(*e);
    return inner_->rename(from, to);
  }
  Result<void> remove(const fs::path& path) override {
    if (auto e = write_fault(path)) return fail(*e);
    return inner_->remove(path);
  }
  bool exists(const fs::path& path) override { return inner_->exists(path); }
  FileInfo info(const fs::path& path) override { return inner_->info(path); }
  Result<std::vector<fs::path>> narrow_to_private(
      const fs::path& folder, const std::vector<std::string>& entries) override {
    if (auto e = write_fault(folder)) return fail(*e);
    return inner_->narrow_to_private(folder, entries);
  }
  Result<std::vector<fs::path>> remove_stale_temp_files(
      const fs::path& folder, const std::vector<std::string>& names) override {
    if (auto e = write_fault(folder)) return fail(*e);
    return inner_->remove_stale_temp_files(folder, names);
  }

 private:
  std::optional<AppError> write_fault(const fs::path& path) {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (write_error_.empty() || (predicate_ && !predicate_(path))) return std::nullopt;
    return AppError::io(write_error_);
  }
  std::optional<AppError> read_fault() {
    std::lock_guard lock(mutex_);
    if (read_error_.empty()) return std::nullopt;
    return AppError::io(read_error_);
  }

  std::shared_ptr<FileSystem> inner_;
  mutable std::mutex mutex_;
  std::string write_error_;
  std::string read_error_;
  std::function<bool(const fs::path&)> predicate_;
  int writes_ = 0;
};

}  // namespace sorv_lib::platform
