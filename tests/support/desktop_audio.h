// Audio helpers of the desktop tests (inside scripts/with-desktop.sh): speech made by
// espeak-ng, a PulseAudio module loaded for one test, a writer that keeps a pipe source's fifo
// fed in real time, and the correlation of a recording with the speech it should hold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace sorv_test {

// Speech from espeak-ng as a WAV file, and the same as raw 48 kHz stereo and 16 kHz mono.
struct Speech {
  std::filesystem::path wav;
  std::vector<std::int16_t> stereo48;
  std::vector<std::int16_t> mono16;
};
Speech make_speech(const TempDir& dir,
                   const std::string& text = "Dictation should sound the same on every device.",
                   const std::string& name = "speech");

// The best normalised correlation of `reference` against `recording` over lags around where
// their onsets line up; the reference may run over either end of the recording by a little.
double best_correlation(const std::vector<std::int16_t>& recording,
                        const std::vector<std::int16_t>& reference);

// A PulseAudio module loaded for one test and unloaded after it.
class Module {
 public:
  explicit Module(const std::string& args);
  ~Module() { unload(); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  void unload();

 private:
  int index_ = -1;
};

// Writes to a pipe source's fifo from its own thread: silence until told to play, then the
// samples, then silence again until stopped (the pipe source only delivers what is written).
class FifoFeeder {
 public:
  FifoFeeder(const std::filesystem::path& fifo, std::size_t frame_bytes, std::uint32_t rate);
  ~FifoFeeder();
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;
  void play(std::vector<std::int16_t> samples);
  bool wait_played(std::chrono::seconds timeout);

 private:
  void run();
  void write_all(const char* p, std::size_t n);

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
