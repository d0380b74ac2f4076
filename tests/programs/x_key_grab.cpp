// Another program on the desktop that holds a key: grabs one key (no modifiers) on the root
// window the way a hotkey tool does, prints "grabbed" once the X server granted it and keeps
// the grab until its standard input closes.
//
//   x_key_grab KEYSYM        e.g. x_key_grab F9
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

namespace {
int g_error = 0;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x_key_grab KEYSYM\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x_key_grab: no X display\n");
    return 1;
  }
  const KeySym keysym = XStringToKeysym(argv[1]);
  const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
  if (code == 0) {
    std::fprintf(stderr, "x_key_grab: unknown key %s\n", argv[1]);
    return 2;
  }
  XSetErrorHandler([](Display*, XErrorEvent* e) {
    g_error = e->error_code;
    return 0;
  });
  XGrabKey(display, code, 0, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  if (g_error != 0) {
    std::fprintf(stderr, "x_key_grab: the grab was refused (error %d)\n", g_error);
    return 1;
  }
  std::printf("grabbed\n");
  std::fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
