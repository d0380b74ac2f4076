// Starts a program and watches the X screen from outside while it starts: when its window
// named TITLE is mapped, when that window first shows anything but one flat colour, and when
// it first shows what it finally settles on (the frame seen at the end, within a small
// tolerance for a caret or a spinner, and staying so until the end; the right-most 12 pixels,
// where the overlay scroll indicator fades out, are left out of that comparison, and so is a
// single frame that differs and goes straight back).
//
//   screen_watch SECONDS TITLE [--shot FILE.ppm] [--log FILE] [--frames DIR] -- PROGRAM [ARGS...]
//
// Prints one line of key=value pairs, milliseconds since the program was started:
//   mapped_ms=... first_paint_ms=... settled_ms=... frames=...
// (-1 when that moment never came). The program is stopped (by its process id) after SECONDS;
// its output goes to the --log file, else nowhere. --frames writes every distinct frame into
// DIR as MS.ppm, to see what the window went through.
// Used by bench/first_view.sh; it reads the screen only, never the program's own reports.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The window's content in cells of 4 x 4 pixels, averaged, 3 bytes each.
struct Frame {
  long long at_ms = 0;
  int width = 0;   // in cells
  int height = 0;  // in cells
  std::vector<std::uint8_t> cells;
};

constexpr int kCell = 4;
// A cell differs when a channel's average moved by more than this.
constexpr int kCellTolerance = 10;
// Two frames look the same when at most this share of their cells differ (a caret, a spinner).
constexpr double kFrameTolerance = 0.004;
// A page taller than its window gets GTK's overlay scroll indicator at its right edge when it
// loads; the indicator fades out on its own about two seconds later, whatever the page does.
// Whether a view has settled is judged without that strip (12 pixels).
constexpr int kScrollIndicatorCells = 3;
// A change shown for a single frame of under this long, between two frames that look like the
// last, is a blip, not the view still changing: a focused field's caret is relit that way when
// its blinking stops, 10 s after the last input.
constexpr long long kBlipMs = 100;

std::optional<Window> find_named(Display* display, Window under, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, under, &name) && name) {
    const bool match = title == name;
    XFree(name);
    if (match) return under;
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i)
    found = find_named(display, children[i], title);
  if (children) XFree(children);
  return found;
}

bool viewable(Display* display, Window window, XWindowAttributes* attributes) {
  return XGetWindowAttributes(display, window, attributes) && attributes->map_state == IsViewable;
}

// What the user sees where the window lies: read from the root window, so whatever covers it
// counts too.
std::optional<Frame> grab(Display* display, Window window, const XWindowAttributes& a) {
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  const int screen_w = DisplayWidth(display, DefaultScreen(display));
  const int screen_h = DisplayHeight(display, DefaultScreen(display));
  const int w = std::min(a.width, screen_w - x);
  const int h = std::min(a.height, screen_h - y);
  if (x < 0 || y < 0 || w < kCell || h < kCell) return std::nullopt;
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Frame frame;
  frame.width = w / kCell;
  frame.height = h / kCell;
  frame.cells.resize(static_cast<std::size_t>(frame.width) * frame.height * 3);
  // A 24-bit screen keeps a pixel in 32 bits: read them straight, XGetPixel is slow.
  const bool direct = image->bits_per_pixel == 32;
  for (int cy = 0; cy < frame.height; ++cy) {
    for (int cx = 0; cx < frame.width; ++cx) {
      unsigned sum[3] = {0, 0, 0};
      for (int dy = 0; dy < kCell; ++dy) {
        for (int dx = 0; dx < kCell; ++dx) {
          const int px = cx * kCell + dx;
          const int py = cy * kCell + dy;
          unsigned long p = 0;
          if (direct) {
            std::uint32_t v = 0;
            std::memcpy(&v, image->data + py * image->bytes_per_line + px * 4, 4);
            p = v;
          } else {
            p = XGetPixel(image, px, py);
          }
          sum[0] += (p >> 16) & 0xff;
          sum[1] += (p >> 8) & 0xff;
          sum[2] += p & 0xff;
        }
      }
      auto* cell = &frame.cells[(static_cast<std::size_t>(cy) * frame.width + cx) * 3];
      for (int c = 0; c < 3; ++c) cell[c] = static_cast<std::uint8_t>(sum[c] / (kCell * kCell));
    }
  }
  XDestroyImage(image);
  return frame;
}

// The share of cells that differ, leaving out the right-most `skip_columns` columns of cells.
double differing_share(const Frame& a, const Frame& b, int skip_columns = 0) {
  if (a.width != b.width || a.height != b.height) return 1.0;
  const int columns = std::max(0, a.width - skip_columns);
  std::size_t differ = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < columns; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3;
      for (int c = 0; c < 3; ++c) {
        if (std::abs(int(a.cells[i + c]) - int(b.cells[i + c])) > kCellTolerance) {
          ++differ;
          break;
        }
      }
    }
  }
  const std::size_t cells = static_cast<std::size_t>(columns) * a.height;
  return cells ? double(differ) / double(cells) : 1.0;
}

// More than a flat colour: some share of the cells differ from the first one.
bool shows_something(const Frame& f) {
  Frame flat = f;
  for (std::size_t i = 0; i < flat.cells.size(); i += 3) {
    std::memcpy(&flat.cells[i], f.cells.data(), 3);
  }
  return differing_share(f, flat) > kFrameTolerance;
}

void write_ppm(const Frame& f, const char* path) {
  FILE* out = std::fopen(path, "wb");
  if (!out) return;
  std::fprintf(out, "P6\n%d %d\n255\n", f.width, f.height);
  std::fwrite(f.cells.data(), 1, f.cells.size(), out);
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: screen_watch SECONDS TITLE [--shot FILE] [--log FILE] [--frames DIR] -- "
                 "PROGRAM [ARGS...]\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const std::string title = argv[2];
  const char* shot = nullptr;
  const char* log = "/dev/null";
  const char* frames_dir = nullptr;
  int arg = 3;
  for (; arg + 1 < argc; arg += 2) {
    if (std::strcmp(argv[arg], "--shot") == 0) {
      shot = argv[arg + 1];
    } else if (std::strcmp(argv[arg], "--log") == 0) {
      log = argv[arg + 1];
    } else if (std::strcmp(argv[arg], "--frames") == 0) {
      frames_dir = argv[arg + 1];
    } else {
      break;
    }
  }
  if (arg >= argc || std::strcmp(argv[arg], "--") != 0 || arg + 1 >= argc) {
    std::fprintf(stderr, "screen_watch: missing -- PROGRAM\n");
    return 2;
  }
  // A window may vanish or move between two requests: such a request fails and the poll
  // tries again, it never ends the watch.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "screen_watch: cannot open the display\n");
    return 2;
  }

  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (FILE* out = std::freopen(log, "w", stdout)) dup2(fileno(out), STDERR_FILENO);
    execvp(argv[arg + 1], &argv[arg + 1]);
    std::perror("screen_watch: exec");
    _exit(127);
  }
  const auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };

  std::optional<Window> window;
  long long mapped_ms = -1;
  std::vector<Frame> frames;  // each frame that differs from the one before
  const auto end = start + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (Clock::now() < end) {
    XWindowAttributes attributes{};
    if (!window) window = find_named(display, DefaultRootWindow(display), title);
    if (window && viewable(display, *window, &attributes)) {
      if (mapped_ms < 0) mapped_ms = since();
      if (auto frame = grab(display, *window, attributes)) {
        frame->at_ms = since();
        if (frames.empty() || frames.back().cells != frame->cells) frames.push_back(*frame);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  kill(child, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }

  long long first_paint_ms = -1;
  for (const auto& f : frames) {
    if (shows_something(f)) {
      first_paint_ms = f.at_ms;
      break;
    }
  }
  long long settled_ms = -1;
  if (!frames.empty()) {
    const Frame& last = frames.back();
    const auto differs = [&](std::size_t i) {
      return differing_share(frames[i], last, kScrollIndicatorCells) > kFrameTolerance;
    };
    // The earliest frame from which every later one looks like the last, but for blips.
    for (std::size_t i = frames.size(); i-- > 0;) {
      if (differs(i)) {
        const bool blip = i > 0 && i + 1 < frames.size() && !differs(i - 1) &&
                          frames[i + 1].at_ms - frames[i].at_ms < kBlipMs;
        if (!blip) break;
        continue;
      }
      settled_ms = frames[i].at_ms;
    }
    if (settled_ms >= 0 && !shows_something(last)) settled_ms = -1;
    if (shot) write_ppm(last, shot);
  }
  if (frames_dir) {
    for (const auto& f : frames) {
      write_ppm(f, (std::string(frames_dir) + "/" + std::to_string(f.at_ms) + ".ppm").c_str());
    }
  }
  std::printf("mapped_ms=%lld first_paint_ms=%lld settled_ms=%lld frames=%zu\n", mapped_ms,
              first_paint_ms, settled_ms, frames.size());
  XCloseDisplay(display);
  return 0;
}
