// The desktop application shell as the core uses it: the web-view windows, page commands and
// events, the tray icon, the launch-at-login entry, operating-system facts, the message
// dialog and process exit. The event loop runs on the main thread; every call below may be
// made from any thread unless its comment says otherwise (the shell marshals onto its loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ground/error.h"
#include "platform/app_handle.h"

namespace sorv_lib::platform {

// One window of the application configuration.
struct WindowSpec {
  std::string label;  // "main", "sorv-bar"
  std::string page;   // page path inside the embedded assets, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool centered = false;
  std::optional<std::pair<int, int>> position;  // logical x, y when not centred
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // takes the keyboard focus when shown
  // The window manager's close (the title bar's button, Alt+F4) hides the window instead of
  // destroying it: the window and its page live on, to be shown again as they were.
  bool hide_on_close = false;
};

// One monitor of the desktop. Everything is in physical pixels: position (top-left corner)
// and size of the whole monitor, its work area (without panels and docks) and its scale
// factor (physical pixels per logical pixel).
struct Monitor {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int work_x = 0;
  int work_y = 0;
  int work_width = 0;
  int work_height = 0;
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

// A point or a window's top-left corner, in physical screen pixels.
struct PhysicalPoint {
  int x = 0;
  int y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};
// A window's outer size (frame included), in physical pixels.
struct PhysicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// A window's visibility with its outer position and size, read in one go.
struct WindowFrame {
  bool visible = false;
  PhysicalPoint position;
  PhysicalSize size;
  bool operator==(const WindowFrame&) const = default;
};

// Frames of some windows by label, in the shell's window order (see `frames_of`); a frame that
// cannot be read is an error there.
using LabelledFrames = std::vector<std::pair<std::string, Result<WindowFrame>>>;

// A rectangle in physical pixels, relative to a window's top-left corner.
struct PhysicalRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

// One answer of the embedded page server.
struct PageAsset {
  std::string bytes;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. the security policy
};
// Serves a page path ("index.html", "assets/app-1234.js"); none when it does not exist.
using AssetServer = std::function<std::optional<PageAsset>(const std::string& path)>;

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool operator==(const TrayMenuItem&) const = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

enum class DialogButtons { Ok, YesNoCancel };
enum class DialogAnswer { Ok, Yes, No, Cancel };
struct MessageDialog {
  std::string caption;
  std::string text;
  DialogButtons buttons = DialogButtons::Ok;
};

// Facts about the machine, told as they are.
struct OsInfo {
  std::string os;        // "linux"
  std::string platform;  // "linux-x86_64"
  std::string version;   // kernel release
};

// The launch-at-login entry of the current user.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // True when the entry exists and the user has not turned it off.
  virtual Result<bool> is_enabled() = 0;
  // Registers the running executable, without arguments.
  virtual Result<void> enable() = 0;
  // Removes the entry; removing a missing entry succeeds.
  virtual Result<void> disable() = 0;
};

// The launch-at-login entry as an XDG autostart file "<identifier>.desktop" in
// `autostart_dir` (normally ~/.config/autostart). The user turns it off with
// "X-GNOME-Autostart-enabled=false" or "Hidden=true". `exe` gives the running executable.
std::unique_ptr<Autostart> make_xdg_autostart(
    std::filesystem::path autostart_dir, std::string identifier, std::string app_name,
    std::function<std::optional<std::filesystem::path>()> exe);
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart; none without either variable.
std::optional<std::filesystem::path> xdg_autostart_dir();

enum class RunEvent { ExitRequested, Exit };

// The answer to one page command; called exactly once, from any thread. `json` is the answer
// as JSON text (the result, or the error value), handed to the page as it stands so that its
// key order reaches the page unchanged.
using PageReply = std::function<void(bool ok, std::string json)>;
// A text as a JSON string value, for replies that carry a message.
inline std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class AppShell : public AppHandle {
 public:
  // Windows, by label. Failures of the window system come back as errors.
  virtual bool window_exists(const std::string& label) = 0;
  virtual Result<void> show_window(const std::string& label) = 0;
  virtual Result<void> hide_window(const std::string& label) = 0;
  virtual Result<void> focus_window(const std::string& label) = 0;
  virtual Result<void> unminimize_window(const std::string& label) = 0;

  // Windows made while the program runs (the bars of further monitors). Creating one whose
  // label exists fails; closing destroys it and its web view.
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual Result<void> close_window(const std::string& label) = 0;
  // The labels of every window, in the shell's window order (sorted by label).
  virtual std::vector<std::string> window_labels() = 0;
  virtual Result<bool> is_window_visible(const std::string& label) = 0;
  // The outer (frame) position and size, in physical pixels.
  virtual Result<PhysicalPoint> outer_position(const std::string& label) = 0;
  virtual Result<void> set_outer_position(const std::string& label, PhysicalPoint position) = 0;
  virtual Result<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual Result<void> set_outer_size(const std::string& label, PhysicalSize size) = 0;
  // The three above at once (one trip to the loop, for the bar's frequent checks).
  virtual Result<WindowFrame> window_frame(const std::string& label) = 0;
  // Where the window takes pointer input: only inside `zone` (cut to the window); everywhere
  // else the pointer passes through to whatever lies below it. None: it passes everywhere.
  virtual Result<void> set_pointer_zone(const std::string& label,
                                        std::optional<PhysicalRect> zone) = 0;
  // `crossed(label, inside)` is told each time the pointer comes into the pointer zone of a
  // window that has one (inside true) or leaves it (false), as the window system sees the
  // zone: where a window is cut to what it draws, only the drawn part of the zone counts. Called
  // on the loop thread; it must not wait for the loop. Set once, before any zone.
  virtual void on_pointer_crossing(
      std::function<void(const std::string& label, bool inside)> crossed) = 0;
  // Off: the window never takes the keyboard focus.
  virtual Result<void> set_focusable(const std::string& label, bool focusable) = 0;
  // The window system's own id of the window (an X window), none when it has none yet.
  virtual std::optional<std::uint64_t> native_window_id(const std::string& label) = 0;

  // The monitors of the desktop, in the window system's order; active ones only.
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  // The monitor that holds most of the window; none when it lies on no monitor.
  virtual std::optional<Monitor> window_monitor(const std::string& label) = 0;
  // Where the pointer is, in physical screen pixels.
  virtual Result<PhysicalPoint> pointer_position() = 0;
  // The frames of every window whose label begins with `prefix` (the bars' hover): while those
  // windows stay as they were, no trip to the loop.
  virtual LabelledFrames frames_of(std::string_view prefix) = 0;

  // The tray icon `id` with its menu; `on_item` gets the chosen item's id on the loop thread.
  virtual Result<void> create_tray(const std::string& id, const TrayMenu& menu,
                                   std::function<void(const std::string& item)> on_item) = 0;
  virtual Result<void> set_tray_menu(const std::string& id, const TrayMenu& menu) = 0;
  // Runs the tray's menu handler as if the user had chosen `item`.
  virtual void activate_tray_item(const std::string& id, const std::string& item) = 0;

  // Runs `task` on the event-loop thread (at once when called there). The calls above that
  // answer a value wait for the loop to take their work only for a bounded time (the shell's
  // `loop_wait`); then they give up with an error (window_exists: false).
  virtual void run_on_loop(std::function<void()> task) = 0;
  // Asks the application to exit with `code`: the run-event handler sees ExitRequested,
  // then Exit, then the process ends with that code.
  virtual void request_exit(int code) = 0;
  // Ends the process and starts the executable again.
  virtual void restart() = 0;

  // A modal message dialog with the error icon; blocks until it is closed.
  virtual DialogAnswer message_dialog(const MessageDialog& dialog) = 0;
  // Opens a web address in the user's browser.
  virtual Result<void> open_url(const std::string& url) = 0;
  // Keeps the window above all others (on) or lets it stack normally again (off).
  virtual Result<void> set_always_on_top(const std::string& label, bool on) = 0;
  // Marks the window as wanting the user's attention (the window system's urgency hint).
  virtual Result<void> request_user_attention(const std::string& label) = 0;

  virtual OsInfo os_info() = 0;
  // The application's data folder.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  // The running executable, none when unknown.
  virtual std::optional<std::filesystem::path> current_exe() = 0;
  // Whether the process runs from a store package (never on Linux).
  virtual bool is_packaged() = 0;
  // The launch-at-login facility, or null when this shell has none.
  virtual Autostart* autostart() = 0;

  // The state the application manages for its commands (set once by start-up). The shell
  // refers to it weakly: the state holds the shell, and start-up keeps the state alive.
  virtual void manage(std::weak_ptr<void> state) = 0;
  // The managed state; null before start-up set it or once it is gone.
  virtual std::shared_ptr<void> managed() = 0;

  // Runs the event loop on the main thread until the exit; then ends the process with the
  // exit code. Call once, from the thread that built the shell.
  [[noreturn]] virtual void run_loop() = 0;
};

// What start-up hands the shell before it is built.
// An image as 8-bit RGBA rows, width * height * 4 bytes.
struct ShellImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  bool empty() const {
    return width <= 0 || height <= 0 || rgba.size() != size_t(width) * height * 4;
  }
};

struct ShellConfig {
  std::string identifier;  // "app.sorv.dictation": data folder, instance socket, autostart file
  std::string product_name;
  std::vector<WindowSpec> windows;
  ShellImage window_icon;  // every window's icon
  ShellImage tray_image;   // the notification-area icon
  AssetServer assets;
  // A second start of the program: called on the loop thread of the first one.
  std::function<void(AppShell&)> on_second_instance;
  // A page command from window `window`; called on the loop thread.
  std::function<void(AppShell&, const std::string& window, const std::string& command,
                     const nlohmann::json& args, PageReply reply)>
      on_command;
  // Runs once on the first turn of the loop; an error is fatal.
  std::function<Result<void>(AppShell&)> on_setup;
  std::function<void(AppShell&, RunEvent)> on_run_event;
  // A page is running, loaded for the first time or again after its web process ended: its
  // first command has come, so its scripts listen for events. The core sends it what it has to
  // show. Loop thread.
  std::function<void(AppShell&, const std::string& window)> on_page_restored;
  // The web process ended too often in a short time, so the pages are no longer loaded again;
  // the core tells the user. Called once, on the loop thread.
  std::function<void(AppShell&)> on_pages_lost;
  // The folder of our module for the pages' web process (the module's folder beside the
  // executable when none): test programs that live elsewhere name the build's.
  std::optional<std::filesystem::path> web_process_module_folder;
  // How long a call from another thread waits for the event loop to take its work.
  std::chrono::milliseconds loop_wait{5000};
};

// Builds this desktop's shell: the windows load their pages, the tray is not created yet.
// When another instance of the program runs, it is asked to focus its main window and this
// process ends here with code 0; when that instance does not answer in time, with code 1.
Result<std::shared_ptr<AppShell>> build_desktop_shell(ShellConfig config);

// Shows a message dialog (the crash path's seam: tests put a double here).
using DialogPresenter = std::function<DialogAnswer(const MessageDialog&)>;

// The message dialog without a shell (start-up failures). Blocks until it is closed. GTK runs
// only on the main thread: from another thread the dialog is handed to the main thread's loop,
// and when that loop does not take it within `wait_for_loop` (not running, or busy), the text
// goes to standard error instead and the answer is Ok (Cancel for Yes/No/Cancel).
DialogAnswer show_system_dialog(const MessageDialog& dialog,
                                std::chrono::milliseconds wait_for_loop = std::chrono::seconds(5));
// Opens a web address in the user's browser without a shell.
void open_url_in_browser(const std::string& url);

}  // namespace sorv_lib::platform
