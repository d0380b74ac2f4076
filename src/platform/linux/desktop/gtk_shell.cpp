// The desktop shell on GTK 3 and WebKitGTK 4.1: one GTK window with a web view per window
// definition, pages served from the "sorv" URI scheme, page commands through the "sorv"
// message handler (a promise per call, resolved with the answer's JSON text), events pushed
// with evaluate_javascript, the tray icon (Ayatana AppIndicator), the single-instance claim
// and the message dialog.
//
// Every GTK and WebKit call runs on the thread that built the shell (the main thread, which
// later runs the loop); calls from other threads are queued onto the loop, and a caller that
// waits for an answer waits only a bounded time.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ground/build_config.h"
#include "platform/app_shell.h"
#include "platform/linux/desktop/caret_blink.h"
#include "platform/linux/desktop/painted_shape.h"
#include "platform/linux/desktop/x11_monitors.h"
#include "platform/page_recovery.h"
#include "platform/platform.h"
#include "platform/single_instance.h"

namespace sorv_lib::platform {

namespace {

constexpr const char* kScheme = "sorv";
constexpr const char* kOrigin = "sorv://localhost";
constexpr const char* kMessageHandler = "sorv";
constexpr guint kWebMemoryLimitMb = 192;  // the pages' web process; see make_storage_context

// Runs a heap-held task once on the default main context.
gboolean run_task_once(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  return G_SOURCE_REMOVE;
}
void delete_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}
// Work handed to the main thread's loop (the default main context, which only the main
// thread runs).
void queue_on_loop(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task_once, new std::function<void()>(std::move(task)),
                  delete_task);
}

// The process's main thread: the one thread that initialises GTK and runs its loop.
bool on_main_thread() {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

// Runs `f` on the loop and waits for its result, but waits for the loop to take the work only
// up to `wait`: when the loop has not started, has ended or is stuck, the work is dropped
// (it will not run later) and the answer is none. Once taken, the work runs to its end.
template <typename T, typename F>
std::optional<T> run_on_loop_and_wait(F& f, std::chrono::milliseconds wait) {
  enum class Stage { Queued, Running, Done, Dropped };
  struct Call {
    std::mutex mutex;
    std::condition_variable cv;
    Stage stage = Stage::Queued;
    std::optional<T> result;
  };
  auto call = std::make_shared<Call>();
  // `f` lives on the caller's stack: it is only touched while the caller still waits.
  queue_on_loop([call, &f] {
    {
      std::lock_guard lock(call->mutex);
      if (call->stage == Stage::Dropped) return;
      call->stage = Stage::Running;
    }
    std::optional<T> result(f());
    {
      std::lock_guard lock(call->mutex);
      call->result = std::move(result);
      call->stage = Stage::Done;
    }
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mutex);
  if (!call->cv.wait_for(lock, wait, [&] { return call->stage != Stage::Queued; })) {
    call->stage = Stage::Dropped;
    return std::nullopt;
  }
  call->cv.wait(lock, [&] { return call->stage == Stage::Done; });
  return std::move(call->result);
}

class GtkShell;

struct WindowEntry {
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool ignore_cursor = false;  // pointer input passes through (an empty input shape)
  // The view's web process ended: events are dropped until its page is back.
  bool page_gone = false;
  // Its page is loading again after that; the page's first command says it runs.
  bool restoring = false;
  MonoTime gone_at{};
};

// Gives the window an empty input shape (pointer input passes through), or back its whole
// area. GTK keeps the shape and applies it again if the window is realised anew.
void apply_input_shape(GtkWidget* window, bool ignore) {
  if (!ignore) {
    gtk_widget_input_shape_combine_region(window, nullptr);
    return;
  }
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(window, empty);
  cairo_region_destroy(empty);
}

struct TrayEntry {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_item;
};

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
    caret_blink_.emplace();
    // The executable as it is now: an update renames a new file over it, after which
    // /proc/self/exe names the old, deleted image.
    exe_at_start_ = current_exe();

    WebKitWebContext* context = make_web_context();
    web_context_ = context;
    webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

    for (const auto& spec : config_.windows) {
      if (auto made = make_window(spec); !made) return made;
    }
    return {};
  }

  // The web views keep their storage (page storage, the HSTS list) in the data folder and
  // their caches in a cache folder of ours, both created private, rather than in folders of
  // their own that other users could read.
  static WebKitWebContext* make_web_context() {
    WebKitWebContext* context = make_storage_context();
    // The pages come from memory: a browser's caches of pages and resources only cost memory.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
  }
  static WebKitWebContext* make_storage_context() {
    // The web and network processes create their storage files (page storage, cookies, the
    // HSTS list, caches) with the mask they inherit: without this they come out 0644 and
    // 0755. Everything this program writes is private, so the mask holds for the whole
    // process from here on.
    ::umask(S_IRWXG | S_IRWXO);
    auto dir = platform::app_data_dir();
    if (!dir) return WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
    const auto storage = *dir / "webview";
    const auto cache = std::filesystem::path(g_get_user_cache_dir()) / build::kAppIdentifier;
    auto files = make_local_file_system();
    (void)files->create_dirs(storage);
    (void)files->create_dirs(cache);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", storage.c_str(), "hsts-cache-directory", storage.c_str(),
        "base-cache-directory", cache.c_str(), nullptr);
    // WebKit releases what its web process can spare (garbage, caches, compiled code) only under
    // memory pressure, which by default means a share of the whole machine's memory: the pages
    // grew by a quarter of a megabyte per take and never gave it back. A limit of our own makes
    // it tidy up once the pages pass a third of it; no share of it ever ends the process.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    auto* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                        "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(manager);
    set_preferred_languages(context);
    return context;
  }

  // The pages' own language (navigator.language) follows the user's locale: "de_DE.UTF-8"
  // becomes "de-DE", then "de"; the "C" and "POSIX" locales add nothing.
  static void set_preferred_languages(WebKitWebContext* context) {
    std::vector<std::string> tags;
    for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
      std::string tag(*name);
      if (auto cut = tag.find_first_of(".@"); cut != std::string::npos) tag.resize(cut);
      if (tag.empty() || tag == "C" || tag == "POSIX") continue;
      std::replace(tag.begin(), tag.end(), '_', '-');
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
    if (tags.empty()) return;
    std::vector<const gchar*> list;
    for (auto& t : tags) list.push_back(t.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
  }

  static GdkPixbuf* pixbuf_of(const ShellImage& image) {
    if (image.empty()) return nullptr;
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                  image.height, image.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
  }

  // AppIndicator takes an icon by name from a theme folder: the tray image is written as
  // "<identifier>-tray.png" into a private folder of the cache, which serves as that folder.
  std::optional<std::filesystem::path> tray_icon_folder() {
    if (config_.tray_image.empty()) return std::nullopt;
    const auto folder =
        std::filesystem::path(g_get_user_cache_dir()) / config_.identifier / "icons";
    auto files = make_local_file_system();
    if (!files->create_dirs(folder)) return std::nullopt;
    GdkPixbuf* pixbuf = pixbuf_of(config_.tray_image);
    if (!pixbuf) return std::nullopt;
    const auto file = folder / (config_.identifier + "-tray.png");
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      spdlog::warn("tray image not written: {}", error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return std::nullopt;
    }
    ::chmod(file.c_str(), 0600);
    return folder;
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
    return on_loop_sync<bool>([&] { return windows_.contains(label); }).value_or(false);
  }
  Result<void> show_window(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) {
      gtk_widget_show_all(w.window);
      gdk_window_show(gtk_widget_get_window(w.window));
    });
  }
  Result<void> hide_window(const std::string& label) override {
    return with_window(label, [](WindowEntry& w) { gtk_widget_hide(w.window); });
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
      if (windows_.contains(spec.label)) {
        return fail(AppError::other("a window with the label " + spec.label + " exists"));
      }
      return make_window(spec);
    });
  }
  Result<void> close_window(const std::string& label) override {
    // The window's destroy handler takes it out of the list.
    return with_window(label, [](WindowEntry& w) { gtk_widget_destroy(w.window); });
  }
  std::vector<std::string> window_labels() override {
    return on_loop_sync<std::vector<std::string>>([&] {
             std::vector<std::string> labels;
             for (const auto& [label, w] : windows_) labels.push_back(label);
             return labels;
           })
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
    });
  }
  Result<PhysicalSize> outer_size(const std::string& label) override {
    auto frame = window_frame(label);
    if (!frame) return fail(frame.error());
    return frame->size;
  }
  Result<WindowFrame> window_frame(const std::string& label) override {
    return window_query<WindowFrame>(label, [this](WindowEntry& w) -> Result<WindowFrame> {
      const int scale = scale_factor();
      WindowFrame frame;
      frame.visible = gtk_widget_get_visible(w.window);
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      if (gdk && gtk_widget_get_mapped(w.window)) {
        // The frame the window manager put around the window (none for the bars).
        GdkRectangle extents{};
        gdk_window_get_frame_extents(gdk, &extents);
        frame.position = {extents.x * scale, extents.y * scale};
        frame.size = {extents.width * scale, extents.height * scale};
      } else {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        frame.position = {x * scale, y * scale};
        frame.size = {width * scale, height * scale};
      }
      return frame;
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
    });
  }
  Result<void> set_ignore_cursor_events(const std::string& label, bool ignore) override {
    return with_window(label, [ignore](WindowEntry& w) {
      w.ignore_cursor = ignore;
      apply_input_shape(w.window, ignore);
    });
  }
  Result<void> set_focusable(const std::string& label, bool focusable) override {
    return with_window(label, [focusable](WindowEntry& w) {
      gtk_window_set_accept_focus(GTK_WINDOW(w.window), focusable);
      gtk_window_set_focus_on_map(GTK_WINDOW(w.window), focusable);
    });
  }
  std::optional<std::uint64_t> native_window_id(const std::string& label) override {
    return on_loop_sync<std::optional<std::uint64_t>>([&]() -> std::optional<std::uint64_t> {
             auto it = windows_.find(label);
             if (it == windows_.end()) return std::nullopt;
             GdkWindow* gdk = gtk_widget_get_window(it->second.window);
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
    return loop_result<PhysicalPoint>([this]() -> Result<PhysicalPoint> {
      Display* display = x_display();
      if (!display) return fail(AppError::other("not an X11 display"));
      Window root_return = 0;
      Window child = 0;
      int root_x = 0;
      int root_y = 0;
      int win_x = 0;
      int win_y = 0;
      unsigned int mask = 0;
      if (!XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x,
                         &root_y, &win_x, &win_y, &mask)) {
        return fail(AppError::other("the pointer is on another screen"));
      }
      return PhysicalPoint{root_x, root_y};
    });
  }

  // --- tray -----------------------------------------------------------------------------
  Result<void> create_tray(const std::string& id, const TrayMenu& menu,
                           std::function<void(const std::string&)> on_item) override {
    return on_loop_call([&]() -> Result<void> {
      if (trays_.contains(id)) return fail(AppError::other("tray icon exists: " + id));
      const std::string indicator_id = config_.identifier + "." + id;
      const auto folder = tray_icon_folder();
      const std::string icon = folder ? config_.identifier + "-tray" : "audio-input-microphone";
      AppIndicator* indicator = app_indicator_new(indicator_id.c_str(), icon.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!indicator) return fail(AppError::other("failed to create the tray icon"));
      if (folder) app_indicator_set_icon_theme_path(indicator, folder->c_str());
      app_indicator_set_title(indicator, config_.product_name.c_str());
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
      auto& tray = trays_[id];
      tray.indicator = indicator;
      tray.on_item = std::move(on_item);
      set_menu_now(id, tray, menu);
      return {};
    });
  }
  Result<void> set_tray_menu(const std::string& id, const TrayMenu& menu) override {
    return on_loop_call([&]() -> Result<void> {
      auto it = trays_.find(id);
      if (it == trays_.end()) return fail(AppError::other("no tray icon " + id));
      set_menu_now(id, it->second, menu);
      return {};
    });
  }
  void activate_tray_item(const std::string& id, const std::string& item) override {
    run_on_loop([this, id, item] {
      auto it = trays_.find(id);
      if (it != trays_.end() && it->second.on_item) it->second.on_item(item);
    });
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
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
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
      auto it = windows_.find(label);
      if (it == windows_.end()) return fail(AppError::other("window not found: " + label));
      return f(it->second);
    });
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
      auto it = windows_.find(label);
      if (it == windows_.end()) return fail(AppError::other("window not found: " + label));
      f(it->second);
      return {};
    });
  }

  void push_event(std::optional<std::string> target, const std::string& event,
                  const nlohmann::ordered_json& payload) {
    const std::string script = fmt::format(
        "window.__sorvShell && window.__sorvShell.event({}, {}, {});", nlohmann::json(event).dump(),
        payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
        target ? nlohmann::json(*target).dump() : "null");
    run_on_loop([this, target = std::move(target), script] {
      for (auto& [label, w] : windows_) {
        if (target && label != *target) continue;
        if (w.page_gone) continue;  // no page to tell: dropped, as for a closed window
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      }
    });
  }

  void set_menu_now(const std::string& id, TrayEntry& tray, const TrayMenu& menu) {
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const auto& item : menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      g_object_set_data_full(G_OBJECT(entry), "sorv-item", g_strdup(item.id.c_str()), g_free);
      g_object_set_data_full(G_OBJECT(entry), "sorv-tray", g_strdup(id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(&GtkShell::on_menu_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), entry);
    }
    gtk_widget_show_all(gtk_menu);
    app_indicator_set_menu(tray.indicator, GTK_MENU(gtk_menu));
    tray.menu = gtk_menu;
  }

  static void on_menu_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "sorv-item"));
    const char* tray = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "sorv-tray"));
    if (!id || !tray) return;
    auto it = self->trays_.find(tray);
    if (it != self->trays_.end() && it->second.on_item) it->second.on_item(id);
  }

  // Builds a window and its web view on the loop thread.
  Result<void> make_window(const WindowSpec& spec) {
    WindowEntry entry;
    entry.spec = spec;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    if (GdkPixbuf* icon = pixbuf_of(config_.window_icon)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = spec.min_width;
      hints.min_height = spec.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.centered) {
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    } else if (spec.position) {
      gtk_window_move(GTK_WINDOW(window), spec.position->first, spec.position->second);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), spec.skip_taskbar);
    if (!spec.focus) {
      // A window that never takes the keyboard focus (the bar).
      gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
      gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
      gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(window);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
        gtk_widget_set_visual(window, visual);
      }
      gtk_widget_set_app_paintable(window, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string label_script =
        fmt::format("window.__SORV_WINDOW_LABEL__ = {};", nlohmann::json(spec.label).dump());
    WebKitUserScript* script =
        webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_object_set_data_full(G_OBJECT(content), "sorv-label", g_strdup(spec.label.c_str()), g_free);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                           nullptr);
    const std::string signal =
        fmt::format("script-message-with-reply-received::{}", kMessageHandler);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkShell::on_page_message), this);

    // Every view after the first is related to a living one, so that all pages share one web
    // process (they all come from one origin) instead of starting one each.
    WebKitWebView* relative = nullptr;
    for (auto& [other_label, other] : windows_) {
      if (other.view) {
        relative = other.view;
        break;
      }
    }
    // The settings are the view's from its creation: a view whose compositing policy changes
    // after its web process started takes that process down.
    WebKitSettings* settings = webkit_settings_new();
    // The pages' console (errors, refused resources) goes to standard output, where a run's
    // diagnosis can find it.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    if (!gpu_present()) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    auto* view = relative ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view",
                                                         relative, "user-content-manager", content,
                                                         "settings", settings, nullptr))
                          : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                         web_context_, "user-content-manager",
                                                         content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);  // the view holds it
    g_object_set_data_full(G_OBJECT(view), "sorv-label", g_strdup(spec.label.c_str()), g_free);
    if (spec.transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_ended),
                     this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkShell::on_side_button), nullptr);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&GtkShell::on_side_button), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    if (spec.transparent) follow_painted_shape(window, GTK_WIDGET(view));
    g_object_set_data_full(G_OBJECT(window), "sorv-label", g_strdup(spec.label.c_str()), g_free);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_window_destroyed), this);
    g_signal_connect(window, "map-event", G_CALLBACK(&GtkShell::on_window_mapped), this);
    caret_blink_->watch(window, GTK_WIDGET(view));

    entry.window = window;
    entry.view = view;
    windows_[spec.label] = entry;

    const std::string url = fmt::format("{}/{}", kOrigin, spec.page);
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show(GTK_WIDGET(view));
    if (spec.visible) gtk_widget_show_all(window);
    return {};
  }

  static const char* end_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
      case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
      case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded its memory limit";
      case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "ended by the program";
    }
    return "ended";
  }

  // The web process behind a view ended. Without this the window stays blank and the bars
  // vanish until the program is started again: each view loads its page again instead, and
  // the page's first command brings it back (page_restored). All views of one process report
  // the same end; it is logged once.
  static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "sorv-label"));
    auto it = label ? self->windows_.find(label) : self->windows_.end();
    if (it == self->windows_.end()) return;
    WindowEntry& w = it->second;
    const auto now = std::chrono::steady_clock::now();
    const PageEnd end = self->recovery_.view_ended(now);
    w.page_gone = true;
    w.restoring = false;
    w.gone_at = now;
    if (end.first_report) {
      const double since_start = std::chrono::duration<double>(now - self->started_).count();
      spdlog::warn("the pages' web process ended ({}) {:.1f} s after start; {}", end_reason(reason),
                   since_start,
                   end.step == PageEndStep::Reload ? "loading the pages again"
                                                   : "the pages are not loaded again");
    }
    if (end.step == PageEndStep::Reload) {
      // Loaded from the loop, not from within the view's own signal.
      std::string window = it->first;
      queue_on_loop([self, window] { self->load_page_again(window); });
    } else if (end.step == PageEndStep::GiveUp) {
      queue_on_loop([self] {
        if (self->config_.on_pages_lost) self->config_.on_pages_lost(*self);
      });
    }
  }

  void load_page_again(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second.page_gone) return;
    it->second.restoring = true;
    const std::string url = fmt::format("{}/{}", kOrigin, it->second.spec.page);
    webkit_web_view_load_uri(it->second.view, url.c_str());
  }

  // A page loaded again sent its first command: it runs and listens, so events reach it again
  // and the core may send it what it should show before that command is answered.
  void page_restored(WindowEntry& w, const std::string& label) {
    w.restoring = false;
    w.page_gone = false;
    const double after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - w.gone_at).count();
    spdlog::info("page {} is back {:.1f} s after its web process ended", label, after);
    if (config_.on_page_restored) config_.on_page_restored(*this, label);
  }

  // Accelerated compositing draws with OpenGL. Without a GPU that is Mesa's software renderer,
  // which maps itself and LLVM into the web process for pages that need no compositing: far
  // more memory, and more CPU, than drawing without it. With a GPU it stays on.
  static bool gpu_present() {
    static const bool present = [] {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (e.path().filename().string().starts_with("renderD")) return true;
      }
      return false;
    }();
    return present;
  }

  // A window manager copies a client's input shape to its frame when the shape changes
  // while it manages the window, not when it takes the window on: a shape set before the
  // window was managed is set once more now, or the frame would still catch the pointer.
  static gboolean on_window_mapped(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "sorv-label"));
    if (!label) return FALSE;
    auto it = self->windows_.find(label);
    if (it != self->windows_.end() && it->second.ignore_cursor) apply_input_shape(window, true);
    return FALSE;
  }

  static void on_window_destroyed(GtkWidget* window, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "sorv-label"));
    if (label) self->windows_.erase(label);
  }

  // WebKitGTK takes the X side buttons (8 and 9) for its own back/forward and never shows them
  // to the page. The pages bind them as hotkeys ("Mouse4", "Mouse5"), so the view stops them
  // here and the page gets what a browser sends: mousedown, then mouseup and auxclick, with
  // `button` 3 (back) or 4 (forward), on the element under the pointer.
  static gboolean on_side_button(GtkWidget* widget, GdkEventButton* event, gpointer) {
    if (event->button != 8 && event->button != 9) return FALSE;
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
    const int button = event->button == 8 ? 3 : 4;
    const bool press = event->type == GDK_BUTTON_PRESS;
    const auto flag = [&](guint mask) { return (event->state & mask) != 0 ? "true" : "false"; };
    const std::string script = fmt::format(
        "(() => {{"
        " const x = {}, y = {};"
        " const target = document.elementFromPoint(x, y) || document.activeElement ||"
        " document.documentElement;"
        " if (!target) return;"
        " const init = {{ bubbles: true, cancelable: true, composed: true, view: window,"
        " button: {}, buttons: {}, clientX: x, clientY: y, screenX: {}, screenY: {},"
        " ctrlKey: {}, altKey: {}, shiftKey: {}, metaKey: {} }};"
        " const types = {};"
        " for (const type of types) target.dispatchEvent(new MouseEvent(type, init));"
        "}})();",
        static_cast<int>(event->x), static_cast<int>(event->y), button, press ? (1 << button) : 0,
        static_cast<int>(event->x_root), static_cast<int>(event->y_root), flag(GDK_CONTROL_MASK),
        flag(GDK_MOD1_MASK), flag(GDK_SHIFT_MASK), flag(GDK_SUPER_MASK | GDK_META_MASK),
        press ? R"(["mousedown"])" : R"(["mouseup", "auxclick"])");
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), script.c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return TRUE;  // never the view's own back/forward
  }

  static bool same_origin(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    const std::string_view origin(kOrigin);
    return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && same_origin(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      spdlog::warn("refused navigation to {}", uri ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<PageAsset> asset;
    if (same_origin(uri) && self->config_.assets) {
      std::string p = path ? path : "/";
      asset = self->config_.assets(p);
    }
    if (!asset) {
      GError* error =
          g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The stream keeps its own reference to the body for as long as the web view reads it.
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset->headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean on_page_message(WebKitUserContentManager* manager, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    JSCContext* context = jsc_value_get_context(value);
    char* text = jsc_value_to_json(value, 0);
    nlohmann::json message = nlohmann::json::parse(text ? text : "null", nullptr, false);
    g_free(text);

    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    // Answers exactly once, on the loop thread, whichever thread the command replies from.
    // The page gets the answer as JSON text and parses it itself: an object handed over as a
    // value is rebuilt in the page without its key order.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    PageReply answer = [self, reply, context, answered](bool ok, std::string json) {
      if (answered->exchange(true)) return;
      std::string body = fmt::format(R"({{"ok":{},"value":{}}})", ok ? "true" : "false", json);
      self->run_on_loop([reply, context, body = std::move(body)] {
        JSCValue* js = jsc_value_new_string(context, body.c_str());
        webkit_script_message_reply_return_value(reply, js);
        g_object_unref(js);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };

    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      answer(false, json_string("malformed command message"));
      return TRUE;
    }
    nlohmann::json args = message.value("args", nlohmann::json::object());
    if (!args.is_object()) args = nlohmann::json::object();
    // The sender's window is the one whose view posted, never what the message claims.
    const char* sender =
        static_cast<const char*>(g_object_get_data(G_OBJECT(manager), "sorv-label"));
    const std::string label = sender ? sender : "";
    if (auto it = self->windows_.find(label); it != self->windows_.end() && it->second.restoring) {
      self->page_restored(it->second, label);
    }
    if (!self->config_.on_command) {
      answer(false, json_string("no command handler"));
      return TRUE;
    }
    self->config_.on_command(*self, label, message["cmd"].get<std::string>(), args, answer);
    return TRUE;
  }

  ShellConfig config_;
  std::thread::id loop_thread_;
  std::map<std::string, WindowEntry> windows_;  // loop thread only
  std::map<std::string, TrayEntry> trays_;      // loop thread only
  std::unique_ptr<Autostart> autostart_;
  std::mutex managed_mutex_;
  std::weak_ptr<void> managed_;
  std::unique_ptr<InstanceClaim> instance_;
  std::optional<std::filesystem::path> exe_at_start_;
  WebKitWebContext* web_context_ = nullptr;  // lives as long as the process
  const MonoTime started_ = std::chrono::steady_clock::now();
  PageRecovery recovery_;                  // loop thread only
  std::optional<CaretBlink> caret_blink_;  // made once GTK is initialised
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

DialogAnswer show_system_dialog(const MessageDialog& dialog,
                                std::chrono::milliseconds wait_for_loop) {
  const bool ok_only = dialog.buttons == DialogButtons::Ok;
  const DialogAnswer dismissed = ok_only ? DialogAnswer::Ok : DialogAnswer::Cancel;
  auto to_stderr = [&] {
    std::fprintf(stderr, "%s\n\n%s\n", dialog.caption.c_str(), dialog.text.c_str());
    return dismissed;
  };
  auto show = [&]() -> DialogAnswer {
    if (!gtk_init_check(nullptr, nullptr)) return to_stderr();
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            ok_only ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
                                            dialog.text.c_str());
    if (!ok_only) {
      gtk_dialog_add_buttons(GTK_DIALOG(box), "_Yes", GTK_RESPONSE_YES, "_No", GTK_RESPONSE_NO,
                             "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
    }
    gtk_window_set_title(GTK_WINDOW(box), dialog.caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    gint response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    switch (response) {
      case GTK_RESPONSE_YES:
        return DialogAnswer::Yes;
      case GTK_RESPONSE_NO:
        return DialogAnswer::No;
      case GTK_RESPONSE_OK:
        return DialogAnswer::Ok;
      default:
        return dismissed;
    }
  };
  if (on_main_thread()) return show();
  // GTK belongs to the main thread: its loop shows the dialog, and this thread waits for the
  // user's answer. A loop that does not take it in time (not running yet, ended, or stuck
  // behind this very thread) would leave the caller waiting for ever.
  if (auto answer = run_on_loop_and_wait<DialogAnswer>(show, wait_for_loop)) return *answer;
  spdlog::warn("the main loop did not take the dialog \"{}\" within {} ms", dialog.caption,
               wait_for_loop.count());
  return to_stderr();
}

void open_url_in_browser(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) && error) {
    g_error_free(error);
  }
}

}  // namespace sorv_lib::platform
