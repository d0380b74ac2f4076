/*
 * Builds speech fixtures with espeak-ng and sox, scores recordings against them, loads PulseAudio
 * modules through pactl, and feeds a fifo from a background thread. FifoFeeder's constructor opens
 * the fifo and starts run(), which writes one chunk per 10 ms tick. play() hands samples over
 * under mutex_, run() sets played_ and notifies cv_ after the last chunk, and the destructor sets
 * stop_ and joins. Failed commands are reported as test failures, not thrown.
 */
#include "support/desktop_audio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/command.h"

namespace sorv_test {

using namespace std::chrono_literals;

namespace {
const std::string kRaw16 = "-t raw -r 16000 -c 1 -b 16 -e signed";
const std::string kRaw48 = "-t raw -r 48000 -c 2 -b 16 -e signed";
}  // namespace

Speech make_speech(const TempDir& dir, const std::string& text, const std::string& name) {
  Speech s;
  s.wav = dir / (name + ".wav");
  const auto stereo = dir / (name + "48.raw");
  const auto mono = dir / (name + "16.raw");
  EXPECT_EQ(run_command("espeak-ng -w " + shell_quote(s.wav) + " " + shell_quote(text) + " 2>&1")
                .exit_code,
            0);
  EXPECT_EQ(
      run_command("sox " + shell_quote(s.wav) + " " + kRaw48 + " " + shell_quote(stereo)).exit_code,
      0);
  EXPECT_EQ(
      run_command("sox " + shell_quote(s.wav) + " " + kRaw16 + " " + shell_quote(mono)).exit_code,
      0);
  s.stereo48 = read_s16(stereo);
  s.mono16 = read_s16(mono);
  return s;
}

double best_correlation(const std::vector<std::int16_t>& recording,
                        const std::vector<std::int16_t>& reference) {
  const auto onset = [](const std::vector<std::int16_t>& x) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      // The onset is the first sample louder than 1500 in magnitude, or 0 for a signal that never
      // gets that loud.
      if (std::abs(x[i]) > 1500) return long(i);
    }
    return 0L;
  };
  const long guess = onset(recording) - onset(reference);
  const long rec_size = long(recording.size());
  const long ref_size = long(reference.size());
  double best = 0;
  // Lag L pairs reference[i] with recording[L + i]. For example, with a 1000-sample reference and
  // a 1200-sample recording, lag 300 overlaps i in [0, 900), exactly 90%, and is scored; lag 301
  // overlaps only 899 samples and is skipped.
  for (long lag = guess - 1600; lag <= guess + 1600; ++lag) {
    const long from = std::max(0L, -lag);
    const long to = std::min(ref_size, rec_size - lag);
    if (to - from < ref_size * 9 / 10) continue;  // at least 90% of the reference overlaps
    double dot = 0, rec_energy = 0, ref_energy = 0;
    for (long i = from; i < to; ++i) {
      const double r = recording[std::size_t(lag + i)];
      const double f = reference[std::size_t(i)];
      dot += r * f;
      rec_energy += r * r;
      ref_energy += f * f;
    }
    if (rec_energy > 0 && ref_energy > 0) {
      // The score lies in [-1, 1]; best starts at 0, so only positive matches count.
      best = std::max(best, dot / std::sqrt(rec_energy * ref_energy));
    }
  }
  return best;
}

Module::Module(const std::string& args) {
  const auto r = run_command("pactl load-module " + args);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // pactl prints the new module's index; output that does not start with a number gives 0, which
  // unload then skips.
  index_ = std::atoi(r.output.c_str());
}

void Module::unload() {
  if (index_ > 0) run_command("pactl unload-module " + std::to_string(index_));
  index_ = -1;
}

FifoFeeder::FifoFeeder(const std::filesystem::path& fifo, std::size_t frame_bytes,
                       std::uint32_t rate)
    : frame_bytes_(frame_bytes), rate_(rate) {
  std::signal(SIGPIPE, SIG_IGN);  // the source may go away while we write
  // Non-blocking: a source nobody records from stops reading its fifo, and a writer blocked
  // on the full pipe would never see the stop.
  fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_GE(fd_, 0) << fifo;
  thread_ = std::thread([this] { run(); });
}

FifoFeeder::~FifoFeeder() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void FifoFeeder::play(std::vector<std::int16_t> samples) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(samples);
  played_ = false;
}

bool FifoFeeder::wait_played(std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return played_; });
}

void FifoFeeder::run() {
  // 10 ms chunks paced in real time.
  const std::size_t chunk = frame_bytes_ * rate_ / 100;
  std::vector<char> silence(chunk, 0);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<std::int16_t> samples;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      // Swapping takes the pending samples and leaves pending_ empty, so each play() is played
      // once.
      samples.swap(pending_);
    }
    if (samples.empty()) {
      write_all(silence.data(), silence.size());
      // next moves by fixed steps from the start, so a late write is caught up rather than
      // shifting the schedule.
      next += 10ms;
      std::this_thread::sleep_until(next);
      continue;
    }
    const char* bytes = reinterpret_cast<const char*>(samples.data());
    const std::size_t total = samples.size() * 2;
    // The last chunk may be shorter than the rest, but each chunk still takes one 10 ms tick.
    for (std::size_t at = 0; at < total; at += chunk) {
      write_all(bytes + at, std::min(chunk, total - at));
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    {
      std::lock_guard lock(mutex_);
      played_ = true;
    }
    cv_.notify_all();
  }
}

void FifoFeeder::write_all(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w > 0) {
      p += w;
      n -= std::size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      // The pipe is full: wait for room, but give up once stopped.
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      pollfd room{fd_, POLLOUT, 0};
      ::poll(&room, 1, 50);
      continue;
    }
    // Any other result, such as EPIPE once the reader has gone, drops the rest of this chunk.
    return;
  }
}

}  // namespace sorv_test
