// PulseAudio pieces for desktop tests inside scripts/with-desktop.sh: a module loaded for one
// test and unloaded after it, and a writer that feeds a pipe source's fifo in real time
// (silence until told to play, then the samples, then silence again; the pipe source only
// delivers what is written).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/command.h"

namespace sorv_test {

class PulseModule {
 public:
  explicit PulseModule(const std::string& args) {
    const auto r = run_command("pactl load-module " + args);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    index_ = std::atoi(r.output.c_str());
  }
  ~PulseModule() { unload(); }
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;
  void unload() {
    if (index_ > 0) run_command("pactl unload-module " + std::to_string(index_));
    index_ = -1;
  }

 private:
  int index_ = -1;
};

class FifoFeeder {
 public:
  FifoFeeder(const std::filesystem::path& fifo, std::size_t frame_bytes, std::uint32_t rate)
      : frame_bytes_(frame_bytes), rate_(rate) {
    std::signal(SIGPIPE, SIG_IGN);  // the source may go away while we write
    fd_ = ::open(fifo.c_str(), O_WRONLY);
    EXPECT_GE(fd_, 0) << fifo;
    thread_ = std::thread([this] { run(); });
  }
  ~FifoFeeder() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

  // Plays the samples (interleaved s16 in the source's format) once, as soon as the current
  // 10 ms chunk is written.
  void play(std::vector<std::int16_t> samples) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(samples);
    played_ = false;
  }
  bool wait_played(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return played_; });
  }

 private:
  void run() {
    // 10 ms chunks paced in real time.
    const std::size_t chunk = frame_bytes_ * rate_ / 100;
    std::vector<char> silence(chunk, 0);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      std::vector<std::int16_t> samples;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        samples.swap(pending_);
      }
      if (samples.empty()) {
        write_all(silence.data(), silence.size());
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        continue;
      }
      const char* bytes = reinterpret_cast<const char*>(samples.data());
      const std::size_t total = samples.size() * 2;
      for (std::size_t at = 0; at < total; at += chunk) {
        write_all(bytes + at, std::min(chunk, total - at));
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
      {
        std::lock_guard lock(mutex_);
        played_ = true;
      }
      cv_.notify_all();
    }
  }
  void write_all(const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w <= 0) return;
      p += w;
      n -= std::size_t(w);
    }
  }

  int fd_ = -1;
  std::size_t frame_bytes_;
  std::uint32_t rate_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::int16_t> pending_;
  bool played_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace sorv_test
