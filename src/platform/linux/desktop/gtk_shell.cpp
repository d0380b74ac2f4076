// The desktop shell on GTK 3 and WebKitGTK 4.1: the platform's AppShell over the windows and
// their web views (gtk_web_views), the tray icons (gtk_tray), events pushed into the pages,
// the single-instance claim, the loop and the process's end. The message dialog without a
// shell is gtk_dialogs'.
//
// Every GTK and WebKit call runs on the thread that built the shell (the main thread, which
// later runs the loop); calls from other threads are queued onto the loop, and a caller that
// waits for an answer waits only a bounded time.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/app_shell.h"
#include "platform/linux/desktop/gtk_support.h"
#include "platform/linux/desktop/gtk_tray.h"
#include "platform/linux/desktop/gtk_web_views.h"
#include "platform/linux/desktop/page_channel.h"
#include "platform/linux/desktop/web_process_options.h"
#include "platform/linux/desktop/window_frames.h"
#include "platform/linux/desktop/x11_display.h"
#include "platform/linux/desktop/x11_monitors.h"
#include "platform/platform.h"
#include "platform/single_instance.h"

namespace sorv_lib::platform {

namespace {

class GtkShell final : public AppShell {
 public:
  explicit GtkShell(ShellConfig config) : config_(std::move(config)) {
    autostart_ = [&]() -> std::unique_ptr<Autostart> {
      auto dir = xdg_autostart_dir();
      if (!dir) return nullptr;
      return make_xdg_autostart(*dir, config_.identifier, config_.product_name,
                                [this] { return current_exe(); });
    }();
  }

  // --- building -------------------------------------------------------------------------
  ~GtkShell() override {
    if (instance_) instance_->release();
  }

  Result<void> claim_single_instance() {
    auto claimed = platform::claim_single_instance({config_.identifier});
    if (!claimed) return fail(claimed.error());
    if (auto* handed = std::get_if<HandOver>(&*claimed)) {
      if (*handed == HandOver::Answered) {
        spdlog::info("another instance is running; asked it to show its main window");
      } else {
        spdlog::error("another instance is running but does not answer; this start ends");
      }
      spdlog::default_logger()->flush();
      std::fflush(nullptr);
      std::_Exit(*handed == HandOver::Answered ? 0 : 1);
    }
    instance_ = std::move(std::get<std::unique_ptr<InstanceClaim>>(*claimed));
    // Answered on its own thread, so a later start gets its answer while this one is still
    // starting; showing the window is queued onto the loop (that thread is never the loop's,
    // and it starts before build() records which thread the loop's is).
    instance_->serve([this] {
      queue_on_loop([this] {
        if (config_.on_second_instance) config_.on_second_instance(*this);
      });
    });
    return {};
  }

  Result<void> build() {
    if (!gtk_init_check(nullptr, nullptr)) {
      return fail(AppError::other("failed to initialize GTK: cannot open the display"));
    }
    loop_thread_ = std::this_thread::get_id();
    // The executable as it is now: an update renames a new file over it, after which
    // /proc/self/exe names the old, deleted image.
    exe_at_start_ = current_exe();

    views_.start();
    for (const auto& spec : config_.windows) {
      if (auto made = make_window(spec); !made) return made;
    }
    return {};
  }

  // --- events ---------------------------------------------------------------------------
  void emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
    push_event(std::nullopt, event, payload);
  }
  void emit_to(const std::string& window, const std::string& event,
               const nlohmann::ordered_json& payload) override {
    push_event(window, event, payload);
  }

  // --- windows --------------------------------------------------------------------------
  bool window_exists(const std::string& label) override {
    return on_loop_sync<bool>([&] { return views_.find(label) != nullptr; }).value_or(false);
  }
  Result<void> show_window(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) {
      gtk_widget_show_all(w.window);
      gdk_window_show(gtk_widget_get_window(w.window));
    });
  }
  Result<void> hide_window(const std::string& label) override {
    return with_window(label, [this](WindowEntry& w) {
      gtk_widget_hide(w.window);
      views_.pages_changed();  // what a hidden page let go of can be handed back
    });
  }
  Result<void> focus_window(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) {
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      guint32 time = GDK_CURRENT_TIME;
      if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
      gtk_window_present_with_time(GTK_WINDOW(w.window), time);
    });
  }

  Result<void> unminimize_window(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }

  Result<void> create_window(const WindowSpec& spec) override {
    return on_loop_call([&]() -> Result<void> {
      if (views_.find(spec.label)) {
        return fail(AppError::other("a window with the label " + spec.label + " exists"));
      }
      return make_window(spec);
    });
  }
  Result<void> close_window(const std::string& label) override {
    // The window's destroy handler takes it out of the list.
    return with_window(label, [this](WindowEntry& w) {
      gtk_widget_destroy(w.window);
      views_.pages_changed();
    });
  }
  std::vector<std::string> window_labels() override {
    return on_loop_sync<std::vector<std::string>>([&] { return views_.labels(); })
        .value_or(std::vector<std::string>{});
  }
  Result<bool> is_window_visible(const std::string& label) override {
    return window_query<bool>(
        label, [](WindowEntry& w) -> Result<bool> { return gtk_widget_get_visible(w.window); });
  }
  Result<PhysicalPoint> outer_position(const std::string& label) override {
    auto frame = window_frame(label);
    if (!frame) return fail(frame.error());
    return frame->position;
  }
  Result<void> set_outer_position(const std::string& label, PhysicalPoint position) override {
    return with_window(label, [this, position](WindowEntry& w) {
      const int scale = scale_factor();
      gtk_window_move(GTK_WINDOW(w.window), position.x / scale, position.y / scale);
      frames_.forget(w.spec.label);  // an unmapped window hears of no configure
    });
  }
  Result<PhysicalSize> outer_size(const std::string& label) override {
    auto frame = window_frame(label);
    if (!frame) return fail(frame.error());
    return frame->size;
  }
  Result<WindowFrame> window_frame(const std::string& label) override {
    return window_query<WindowFrame>(label, [](WindowEntry& w) -> Result<WindowFrame> {
      return read_window_frame(w.window, scale_factor());
    });
  }
  Result<void> set_outer_size(const std::string& label, PhysicalSize size) override {
    return with_window(label, [this, size](WindowEntry& w) {
      const int scale = scale_factor();
      const int width = std::max(1, size.width / scale);
      const int height = std::max(1, size.height / scale);
      // A window the user may not resize keeps its default size and what its content asks
      // for: both change with it.
      if (!w.spec.resizable) {
        gtk_window_set_default_size(GTK_WINDOW(w.window), width, height);
        gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
      }
      gtk_window_resize(GTK_WINDOW(w.window), width, height);
      frames_.forget(w.spec.label);
    });
  }
  Result<void> set_pointer_zone(const std::string& label,
                                std::optional<PhysicalRect> zone) override {
    return with_window(label, [this, zone](WindowEntry& w) { views_.set_pointer_zone(w, zone); });
  }
  void on_pointer_crossing(
      std::function<void(const std::string& label, bool inside)> crossed) override {
    run_on_loop([this, crossed = std::move(crossed)] { views_.on_pointer_crossing(crossed); });
  }
  Result<void> set_focusable(const std::string& label, bool focusable) override {
    return with_window(label, [focusable](WindowEntry& w) {
      gtk_window_set_accept_focus(GTK_WINDOW(w.window), focusable);
      gtk_window_set_focus_on_map(GTK_WINDOW(w.window), focusable);
    });
  }
  std::optional<std::uint64_t> native_window_id(const std::string& label) override {
    return on_loop_sync<std::optional<std::uint64_t>>([&]() -> std::optional<std::uint64_t> {
             WindowEntry* w = views_.find(label);
             if (!w) return std::nullopt;
             GdkWindow* gdk = gtk_widget_get_window(w->window);
             if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
             return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk));
           })
        .value_or(std::nullopt);
  }

  Result<std::vector<Monitor>> monitors() override {
    return loop_result<std::vector<Monitor>>([this]() -> Result<std::vector<Monitor>> {
      Display* display = x_display();
      if (!display) return fail(AppError::other("not an X11 display"));
      return x11::randr_monitors(display, scale_factor());
    });
  }
  std::optional<Monitor> primary_monitor() override {
    return on_loop_sync<std::optional<Monitor>>([this]() -> std::optional<Monitor> {
             Display* display = x_display();
             if (!display) return std::nullopt;
             std::optional<std::size_t> primary;
             auto list = x11::randr_monitors(display, scale_factor(), &primary);
             if (!list || list->empty()) return std::nullopt;
             return (*list)[primary.value_or(0)];
           })
        .value_or(std::nullopt);
  }
  std::optional<Monitor> window_monitor(const std::string& label) override {
    auto position = outer_position(label);
    auto size = outer_size(label);
    auto list = monitors();
    if (!position || !size || !list) return std::nullopt;
    // The monitor that holds the largest part of the window.
    std::optional<Monitor> best;
    long long best_area = 0;
    for (const auto& m : *list) {
      const long long w =
          std::min(position->x + size->width, m.x + m.width) - std::max(position->x, m.x);
      const long long h =
          std::min(position->y + size->height, m.y + m.height) - std::max(position->y, m.y);
      if (w > 0 && h > 0 && w * h > best_area) {
        best_area = w * h;
        best = m;
      }
    }
    return best;
  }
  Result<PhysicalPoint> pointer_position() override {
    return loop_result<PhysicalPoint>([]() -> Result<PhysicalPoint> {
      Display* display = x_display();
      if (!display) return fail(AppError::other("not an X11 display"));
      return query_pointer(display);
    });
  }
  LabelledFrames frames_of(std::string_view prefix) override {
    auto kept = frames_.kept(prefix);
    if (std::ranges::all_of(kept, [](const auto& k) { return k.second.has_value(); })) {
      LabelledFrames frames;
      for (auto& [label, frame] : kept) frames.emplace_back(std::move(label), *frame);
      return frames;
    }
    // A window changed since its frame was read: read them on the loop.
    auto read = on_loop_sync<LabelledFrames>([&] {
      LabelledFrames frames;
      for (const auto& label : views_.labels()) {
        if (!label.starts_with(prefix)) continue;
        const WindowFrame frame = read_window_frame(views_.find(label)->window, scale_factor());
        frames_.keep(label, frame);
        frames.emplace_back(label, frame);
      }
      return frames;
    });
    if (read) return std::move(*read);
    LabelledFrames frames;
    for (auto& [label, frame] : kept) {
      frames.emplace_back(std::move(label), fail(AppError::other("the event loop did not answer")));
    }
    return frames;
  }

  // --- tray -----------------------------------------------------------------------------
  Result<void> create_tray(const std::string& id, const TrayMenu& menu,
                           std::function<void(const std::string&)> on_item) override {
    return on_loop_call([&] { return trays_.create(id, menu, std::move(on_item)); });
  }
  Result<void> set_tray_menu(const std::string& id, const TrayMenu& menu) override {
    return on_loop_call([&] { return trays_.set_menu(id, menu); });
  }
  void activate_tray_item(const std::string& id, const std::string& item) override {
    run_on_loop([this, id, item] { trays_.activate(id, item); });
  }

  // --- loop and process -----------------------------------------------------------------
  void run_on_loop(std::function<void()> task) override {
    if (std::this_thread::get_id() == loop_thread_) {
      task();
    } else {
      queue_on_loop(std::move(task));
    }
  }
  void request_exit(int code) override {
    run_on_loop([this, code] {
      if (exiting_) return;
      exiting_ = true;
      exit_code_ = code;
      if (config_.on_run_event) config_.on_run_event(*this, RunEvent::ExitRequested);
      if (config_.on_run_event) config_.on_run_event(*this, RunEvent::Exit);
      if (loop_started_) {
        gtk_main_quit();
      } else {
        finish_process();
      }
    });
  }
  void restart() override {
    run_on_loop([this] {
      // Free the instance lock first, or the new image would hand over to this one.
      if (instance_) instance_->release();
      std::vector<std::string> args;
      std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
      std::string arg;
      while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      spdlog::default_logger()->flush();
      std::fflush(nullptr);
      const std::string exe = exe_at_start_ ? exe_at_start_->string() : "/proc/self/exe";
      spdlog::info("restarting into {}", exe);
      ::execv(exe.c_str(), argv.data());
      spdlog::error("restart failed: {}", std::strerror(errno));
      std::_Exit(1);
    });
  }

  DialogAnswer message_dialog(const MessageDialog& dialog) override {
    return show_system_dialog(dialog, config_.loop_wait);
  }
  Result<void> open_url(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), launch_context_for_other_programs().get(),
                                           &error)) {
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail(AppError::other(text));
    }
    return {};
  }

  Result<void> set_always_on_top(const std::string& label, bool on) override {
    return with_window(
        label, [on](WindowEntry& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
  }
  Result<void> request_user_attention(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) {
      GtkWindow* window = GTK_WINDOW(w.window);
      if (gtk_window_is_active(window)) return;  // already in front: nothing to point at
      gtk_window_set_urgency_hint(window, TRUE);
      // The hint ends when the user comes to the window.
      auto clear = +[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
        gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
        return FALSE;
      };
      g_signal_handlers_disconnect_by_func(w.window, reinterpret_cast<gpointer>(clear), nullptr);
      g_signal_connect(w.window, "focus-in-event", G_CALLBACK(clear), nullptr);
    });
  }

  OsInfo os_info() override {
    utsname u{};
    ::uname(&u);
    return {"linux", fmt::format("linux-{}", u.machine), u.release};
  }
  Result<std::filesystem::path> app_data_dir() override {
    auto dir = platform::app_data_dir();
    if (!dir) return fail(AppError::other("neither XDG_DATA_HOME nor HOME is set"));
    return *dir;
  }
  // The one command rather than this desktop program: the launch-at-login entry and the
  // settings name what the user runs.
  std::optional<std::filesystem::path> current_exe() override { return command_path(); }
  bool is_packaged() override { return false; }
  Autostart* autostart() override { return autostart_.get(); }

  void manage(std::weak_ptr<void> state) override {
    std::lock_guard lock(managed_mutex_);
    managed_ = std::move(state);
  }
  std::shared_ptr<void> managed() override {
    std::lock_guard lock(managed_mutex_);
    return managed_.lock();
  }

  [[noreturn]] void run_loop() override {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkShell*>(data);
          if (self->config_.on_setup) {
            auto done = self->config_.on_setup(*self);
            if (!done) {
              spdlog::error("setup failed: {}", done.error().text());
              std::fflush(nullptr);
              std::_Exit(1);
            }
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    end_on_signals();
    loop_started_ = true;
    gtk_main();
    finish_process();
  }

 private:
  // A polite request to end (SIGTERM from the session or `kill`, SIGINT, SIGHUP) takes the
  // same way out as Quit, so what the program holds (the clipboard) is handed on first.
  void end_on_signals() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(
          sig,
          [](gpointer data) -> gboolean {
            static_cast<GtkShell*>(data)->request_exit(0);
            return G_SOURCE_CONTINUE;
          },
          this);
    }
  }

  [[noreturn]] void finish_process() {
    if (instance_) instance_->release();
    spdlog::default_logger()->flush();
    std::fflush(nullptr);
    // Worker threads may still hold tasks: end without running static destructors.
    std::_Exit(exit_code_);
  }

  // `f` on the loop thread; none when the loop did not take it within `loop_wait`.
  template <typename T, typename F>
  std::optional<T> on_loop_sync(F&& f) {
    if (std::this_thread::get_id() == loop_thread_) return f();
    auto result = run_on_loop_and_wait<T>(f, config_.loop_wait);
    if (!result) {
      spdlog::warn("the event loop did not take a call within {} ms", config_.loop_wait.count());
    }
    return result;
  }
  template <typename F>
  Result<void> on_loop_call(F&& f) {
    auto result = on_loop_sync<Result<void>>(std::forward<F>(f));
    if (!result) {
      return fail(AppError::other(
          fmt::format("the event loop did not answer within {} ms", config_.loop_wait.count())));
    }
    return std::move(*result);
  }

  template <typename T, typename F>
  Result<T> loop_result(F&& f) {
    auto result = on_loop_sync<Result<T>>(std::forward<F>(f));
    if (!result) {
      return fail(AppError::other(
          fmt::format("the event loop did not answer within {} ms", config_.loop_wait.count())));
    }
    return std::move(*result);
  }
  template <typename T, typename F>
  Result<T> window_query(const std::string& label, F&& f) {
    return loop_result<T>([&]() -> Result<T> {
      WindowEntry* w = views_.find(label);
      if (!w) return fail(AppError::other("window not found: " + label));
      return f(*w);
    });
  }
  // The window made and followed for its frame. Loop thread.
  Result<void> make_window(const WindowSpec& spec) {
    if (auto made = views_.make_window(spec); !made) return made;
    frames_.watch(spec.label, views_.find(spec.label)->window);
    return {};
  }

  static Result<PhysicalPoint> query_pointer(Display* display) {
    Window root_return = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x, &root_y,
                       &win_x, &win_y, &mask)) {
      return fail(AppError::other("the pointer is on another screen"));
    }
    return PhysicalPoint{root_x, root_y};
  }

  // GDK's own X connection; loop thread only.
  static Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
  }
  // GDK's integer window scale (physical pixels per GTK pixel); loop thread only.
  static int scale_factor() {
    GdkWindow* root = gdk_get_default_root_window();
    const int scale = root ? gdk_window_get_scale_factor(root) : 1;
    return scale > 0 ? scale : 1;
  }

  template <typename F>
  Result<void> with_window(const std::string& label, F&& f) {
    return on_loop_call([&]() -> Result<void> {
      WindowEntry* w = views_.find(label);
      if (!w) return fail(AppError::other("window not found: " + label));
      f(*w);
      return {};
    });
  }

  void push_event(std::optional<std::string> target, const std::string& event,
                  const nlohmann::ordered_json& payload) {
    std::string entry = event_entry(
        event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
        target);
    // The take state, the bar's notices and its hover hint change the pages' look (the bar's
    // pill or hint comes or goes); a notice gives way to the idle look on the page's own clock,
    // about 4 s later.
    const bool new_look = event == "sorv:state" || event == "sorv:error" || event == "sorv:mic" ||
                          event == "sorv:blocked" || event == "sorv:pill-hover";
    std::optional<std::string> take_state;
    if (event == "sorv:state" && payload.is_string()) take_state = payload.get<std::string>();
    run_on_loop([this, target = std::move(target), entry = std::move(entry), new_look,
                 take_state = std::move(take_state)] {
      if (take_state) views_.take_state(*take_state);
      views_.send(target, entry, new_look);
    });
  }

  ShellConfig config_;
  std::thread::id loop_thread_;
  WindowFrames frames_;             // written on the loop thread, read from any; outlives views_
  WebViews views_{*this, config_};  // loop thread only
  GtkTrays trays_{config_};         // loop thread only
  std::unique_ptr<Autostart> autostart_;
  std::mutex managed_mutex_;
  std::weak_ptr<void> managed_;
  std::unique_ptr<InstanceClaim> instance_;
  std::optional<std::filesystem::path> exe_at_start_;
  bool loop_started_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
};

}  // namespace

Result<std::shared_ptr<AppShell>> build_desktop_shell(ShellConfig config) {
  auto shell = std::make_shared<GtkShell>(std::move(config));
  if (auto claimed = shell->claim_single_instance(); !claimed) return fail(claimed.error());
  if (auto built = shell->build(); !built) return fail(built.error());
  return shell;
}

}  // namespace sorv_lib::platform
