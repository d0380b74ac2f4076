// A file system for tests: the real one underneath, with failures injected on demand.
#pragma once

#include <functional>
#include <mutex>

#include "platform/file_system.h"

namespace sorv_lib::platform {

class FaultyFileSystem final : public FileSystem {
 public:
  // What a fault armed by fail_nth_write does after its write: go on failing every write until
  // heal() (a full disk), or let the next ones through (a passing failure).
  enum class Fault { Persistent, Once };

  explicit FaultyFileSystem(std::shared_ptr<FileSystem> inner = make_local_file_system())
      : inner_(std::move(inner)) {}

  // While set, every write, rename and folder creation fails with this Io error text.
  void fail_writes(std::string error_text = "No space left on device (os error 28)") {
    std::lock_guard lock(mutex_);
    arm(std::move(error_text));
  }
  // Fails only writes whose path satisfies the predicate.
  void fail_writes_if(std::function<bool(const fs::path&)> predicate,
                      std::string error_text = "No space left on device (os error 28)") {
    std::lock_guard lock(mutex_);
    arm(std::move(error_text));
    predicate_ = std::move(predicate);
  }
  // Fails the nth write from now on (1: the next one) and, when Persistent, every write after
  // it. Writes are all the calls that change something: writes, folder creation, renames,
  // removals and the folder clean-ups.
  void fail_nth_write(int n, Fault fault = Fault::Persistent,
                      std::string error_text = "No space left on device (os error 28)") {
    std::lock_guard lock(mutex_);
    arm(std::move(error_text));
    nth_ = writes_ + n;
    once_ = fault == Fault::Once;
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
    nth_ = 0;
  }
  int writes_attempted() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // The writes failed on purpose since the last fail_writes, fail_writes_if or fail_nth_write.
  int writes_failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  Result<std::string> read_file(const fs::path& path) override {
    if (auto e = read_fault()) return fail(*e);
    return inner_->read_file(path);
  }
  Result<std::string> read_file_up_to(const fs::path& path, std::uint64_t max_bytes) override {
    if (auto e = read_fault()) return fail(*e);
    return inner_->read_file_up_to(path, max_bytes);
  }
  // Each append and each sync of the file counts as a write. The file must not outlive this
  // file system.
  Result<std::unique_ptr<AppendFile>> create_append_file(const fs::path& path) override {
    if (auto e = write_fault(path)) return fail(*e);
    auto inner = inner_->create_append_file(path);
    if (!inner) return fail(inner.error());
    return std::unique_ptr<AppendFile>(new FaultyAppendFile(*this, path, std::move(*inner)));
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
  class FaultyAppendFile final : public AppendFile {
   public:
    FaultyAppendFile(FaultyFileSystem& files, fs::path path, std::unique_ptr<AppendFile> inner)
        : files_(files), path_(std::move(path)), inner_(std::move(inner)) {}
    Result<void> append(std::string_view bytes) override {
      if (auto e = files_.write_fault(path_)) return fail(*e);
      return inner_->append(bytes);
    }
    Result<void> sync() override {
      if (auto e = files_.write_fault(path_)) return fail(*e);
      return inner_->sync();
    }

   private:
    FaultyFileSystem& files_;
    fs::path path_;
    std::unique_ptr<AppendFile> inner_;
  };

  void arm(std::string error_text) {
    write_error_ = std::move(error_text);
    predicate_ = nullptr;
    nth_ = 0;
    failed_ = 0;
  }
  std::optional<AppError> write_fault(const fs::path& path) {
    std::lock_guard lock(mutex_);
    const int n = ++writes_;
    if (write_error_.empty()) return std::nullopt;
    if (nth_ > 0 ? (once_ ? n != nth_ : n < nth_) : (predicate_ && !predicate_(path))) {
      return std::nullopt;
    }
    ++failed_;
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
  int nth_ = 0;  // the write number fail_nth_write names; 0: none
  bool once_ = false;
  int failed_ = 0;
};

}  // namespace sorv_lib::platform
