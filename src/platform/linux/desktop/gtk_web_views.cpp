#include "platform/linux/desktop/gtk_web_views.h"

#include <gdk/gdkx.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ground/build_config.h"
#include "platform/file_system.h"
#include "platform/linux/desktop/grab_focus.h"
#include "platform/linux/desktop/gtk_support.h"
#include "platform/linux/desktop/page_channel.h"
#include "platform/linux/desktop/page_console.h"
#include "platform/linux/desktop/page_memory_messages.h"
#include "platform/linux/desktop/painted_shape.h"
#include "platform/linux/desktop/web_process_options.h"
#include "platform/linux/desktop/web_threads.h"
#include "platform/platform.h"

namespace sorv_lib::platform {

namespace {

constexpr const char* kScheme = "sorv";
constexpr const char* kOrigin = "sorv://localhost";
// The pages' web process; see make_storage_context.
constexpr guint kWebMemoryLimitMb = 64;
constexpr double kWebTidyShare = 1.0 / 3;  // above about 21 MB: caches and spare memory go back
constexpr double kWebReleaseShare = 0.95;  // above about 61 MB: compiled code goes too

const char* end_reason(WebKitWebProcessTerminationReason reason) {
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

bool same_origin(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  const std::string_view origin(kOrigin);
  return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

// The pages' own language (navigator.language) follows the user's locale: "de_DE.UTF-8"
// becomes "de-DE", then "de"; the "C" and "POSIX" locales add nothing.
void set_preferred_languages(WebKitWebContext* context) {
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

WebKitWebContext* make_storage_context() {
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
  // memory pressure, which by default means a share of the whole machine's memory. It measures
  // the process's own dirty anonymous memory every 30 s: about 26 MB for the pages at rest,
  // 35-55 MB after every tab and some takes, where it stayed (caches of fonts, text widths,
  // styles and scripts, and the allocator's spare pages). With the tidy-up threshold below the
  // pages' resting size, each check hands back what they can spare without dropping compiled
  // code: 6-11 MB after every tab and 10-50 takes, for about 10 ms a check. Compiled code goes
  // only if the pages grow far past that; no share of the limit ever ends the process.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  // Strict first: the tidy-up share must stay below it.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, kWebReleaseShare);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, kWebTidyShare);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  set_preferred_languages(context);
  return context;
}

// The web views keep their storage (page storage, the HSTS list) in the data folder and
// their caches in a cache folder of ours, both created private, rather than in folders of
// their own that other users could read.
WebKitWebContext* make_web_context() {
  WebKitWebContext* context = make_storage_context();
  // The pages (the main window and a bar per monitor) load the same style sheet, fonts and
  // shared script. With the document-viewer model WebKit keeps no resource that no page is
  // using at that moment, so a page that loads one after another page finished with it loads
  // and decodes a copy of its own: the web process held 1.0-1.4 MB more, idle, than with the
  // document-browser model, which keeps a few for the next page. The pages never navigate, so
  // that model's back/forward cache stays empty.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  return context;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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

}  // namespace

void apply_input_shape(GtkWidget* window, const std::optional<PhysicalRect>& zone) {
  cairo_region_t* region = cairo_region_create();
  if (zone && zone->width > 0 && zone->height > 0) {
    // GTK's units: whole GTK pixels that cover the zone.
    const int scale = std::max(1, gtk_widget_get_scale_factor(window));
    const int x0 = zone->x / scale;
    const int y0 = zone->y / scale;
    const int x1 = (zone->x + zone->width + scale - 1) / scale;
    const int y1 = (zone->y + zone->height + scale - 1) / scale;
    const cairo_rectangle_int_t rect{x0, y0, x1 - x0, y1 - y0};
    cairo_region_union_rectangle(region, &rect);
  }
  gtk_widget_input_shape_combine_region(window, region);
  cairo_region_destroy(region);
}

WebViews::WebViews(AppShell& shell, const ShellConfig& config) : shell_(shell), config_(config) {}

// WebKitGTK takes the X side buttons (8 and 9) for its own back/forward and never shows them
// to the page. The pages bind them as hotkeys ("Mouse4", "Mouse5"), so the view stops them
// here and the page gets what a browser sends: mousedown, then mouseup and auxclick, with
// `button` 3 (back) or 4 (forward), on the element under the pointer.
gboolean WebViews::on_side_button(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  if (event->button != 8 && event->button != 9) return FALSE;
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  const int button = event->button == 8 ? 3 : 4;
  const bool press = event->type == GDK_BUTTON_PRESS;
  const auto flag = [&](guint mask) { return (event->state & mask) != 0; };
  nlohmann::json init = {
      {"button", button},
      {"buttons", press ? (1 << button) : 0},
      {"clientX", static_cast<int>(event->x)},
      {"clientY", static_cast<int>(event->y)},
      {"screenX", static_cast<int>(event->x_root)},
      {"screenY", static_cast<int>(event->y_root)},
      {"ctrlKey", flag(GDK_CONTROL_MASK)},
      {"altKey", flag(GDK_MOD1_MASK)},
      {"shiftKey", flag(GDK_SHIFT_MASK)},
      {"metaKey", flag(GDK_SUPER_MASK | GDK_META_MASK)},
      {"types", press ? nlohmann::json{"mousedown"} : nlohmann::json{"mouseup", "auxclick"}},
  };
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "sorv-label"));
  if (label) static_cast<WebViews*>(data)->send(std::string(label), side_button_entry(init.dump()));
  return TRUE;  // never the view's own back/forward
}

void WebViews::start() {
  caret_blink_.emplace([this] { send(std::nullopt, caret_entry()); });
  grab_focus_.emplace();
  web_context_ = make_web_context();
  page_memory_.attach(web_context_, config_.web_process_module_folder);
  // Before any view starts its web process, whose message threads WebKit would raise.
  keep_web_threads_ordinary();
  webkit_web_context_register_uri_scheme(web_context_, kScheme, &WebViews::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_web_context_register_uri_scheme(web_context_, kChannelScheme,
                                         &WebViews::on_channel_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kChannelScheme);
  // The pages' origin is another scheme: their requests to the channel are cross-origin ones,
  // whose answers allow that origin alone.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kChannelScheme);
}

WindowEntry* WebViews::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

std::vector<std::string> WebViews::labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, w] : windows_) labels.push_back(label);
  return labels;
}

void WebViews::send(const std::optional<std::string>& target, const std::string& entry,
                    bool new_look) {
  for (auto& [label, w] : windows_) {
    if (target && label != *target) continue;
    if (w.page_gone) continue;  // no page to tell: dropped, as for a closed window
    w.mailbox.post(entry, kOrigin);
    if (new_look && w.spec.transparent) repaint_from_clear(w.window, GTK_WIDGET(w.view));
  }
  page_memory_.pages_changed();
}

Result<void> WebViews::make_window(const WindowSpec& spec) {
  GtkWidget* window = new_window(spec);
  WebKitWebView* view = new_web_view(spec);
  g_object_set_data_full(G_OBJECT(view), "sorv-label", g_strdup(spec.label.c_str()), g_free);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&WebViews::on_web_process_ended),
                   this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&WebViews::on_side_button), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(&WebViews::on_side_button), this);
  g_signal_connect(view, "user-message-received", G_CALLBACK(&WebViews::on_page_message), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (spec.transparent) follow_painted_shape(window, GTK_WIDGET(view));
  g_object_set_data_full(G_OBJECT(window), "sorv-label", g_strdup(spec.label.c_str()), g_free);
  g_signal_connect(window, "destroy", G_CALLBACK(&WebViews::on_window_destroyed), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(&WebViews::on_close_asked), this);
  g_signal_connect(window, "map-event", G_CALLBACK(&WebViews::on_window_mapped), this);
  gtk_widget_add_events(window, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(window, "enter-notify-event", G_CALLBACK(&WebViews::on_window_crossing), this);
  g_signal_connect(window, "leave-notify-event", G_CALLBACK(&WebViews::on_window_crossing), this);
  caret_blink_->watch(window, view);

  WindowEntry& entry = windows_[spec.label];
  entry.spec = spec;
  entry.window = window;
  entry.view = view;

  const std::string url = fmt::format("{}/{}", kOrigin, spec.page);
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (spec.visible) gtk_widget_show_all(window);
  return {};
}

GtkWidget* WebViews::new_window(const WindowSpec& spec) const {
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
  return window;
}

WebKitUserContentManager* WebViews::new_content_manager(const std::string& label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string label_script =
      fmt::format("window.__SORV_WINDOW_LABEL__ = {};", nlohmann::json(label).dump());
  WebKitUserScript* script =
      webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  WebKitUserScript* channel =
      webkit_user_script_new(kPageChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, channel);
  webkit_user_script_unref(channel);
  return content;
}

WebKitWebView* WebViews::new_web_view(const WindowSpec& spec) {
  WebKitUserContentManager* content = new_content_manager(spec.label);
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
  // The pages' console goes to the log through our module in the web process (page_console.h),
  // not to standard output.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // Accelerated compositing draws with OpenGL. Without a GPU that is Mesa's software renderer,
  // which maps itself and LLVM into the web process for pages that need no compositing: far
  // more memory, and more CPU, than drawing without it. With a GPU it stays on.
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
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  return view;
}

// A window manager copies a client's input shape to its frame when the shape changes
// while it manages the window, not when it takes the window on: a shape set before the
// window was managed is set once more now, or the frame would still catch the pointer.
gboolean WebViews::on_window_mapped(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebViews*>(data);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "sorv-label"));
  if (!label) return FALSE;
  auto it = self->windows_.find(label);
  if (it != self->windows_.end() && it->second.zoned) apply_input_shape(window, it->second.zone);
  return FALSE;
}

void WebViews::set_pointer_zone(WindowEntry& w, const std::optional<PhysicalRect>& zone) {
  if (w.zoned && w.zone == zone) return;
  w.zoned = true;
  w.zone = zone;
  apply_input_shape(w.window, zone);
}

// The X server follows the window's input shape: the pointer enters and leaves the window where
// it enters and leaves the zone. Crossings between the window and a window inside it are not
// the pointer coming or going.
gboolean WebViews::on_window_crossing(GtkWidget* window, GdkEventCrossing* event, gpointer data) {
  auto* self = static_cast<WebViews*>(data);
  if (event->detail == GDK_NOTIFY_INFERIOR || !self->crossed_) return FALSE;
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "sorv-label"));
  if (!label) return FALSE;
  auto it = self->windows_.find(label);
  if (it == self->windows_.end() || !it->second.zoned) return FALSE;
  self->crossed_(label, event->type == GDK_ENTER_NOTIFY);
  return FALSE;
}

// The window manager asks to close a window. One that hides on close (the main window) is
// hidden and kept, page and all; any other goes the default way (destroyed).
gboolean WebViews::on_close_asked(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebViews*>(data);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "sorv-label"));
  auto it = label ? self->windows_.find(label) : self->windows_.end();
  if (it == self->windows_.end() || !it->second.spec.hide_on_close) return FALSE;
  gtk_widget_hide(window);
  self->pages_changed();  // what a hidden page let go of can be handed back
  return TRUE;
}

// A message from our module in the page's web process: a line of the page's console.
gboolean WebViews::on_page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::string_view(name) != kConsoleMessage) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uusus)"))) return TRUE;
  guint32 source = 0;
  guint32 level = 0;
  const char* text = nullptr;
  guint32 line = 0;
  const char* source_id = nullptr;
  g_variant_get(parameters, "(uu&su&s)", &source, &level, &text, &line, &source_id);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "sorv-label"));
  log_page_console(label ? label : "?", {static_cast<ConsoleSource>(source),
                                         static_cast<ConsoleLevel>(level), text, line, source_id});
  return TRUE;
}

void WebViews::on_window_destroyed(GtkWidget* window, gpointer data) {
  auto* self = static_cast<WebViews*>(data);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "sorv-label"));
  if (label) self->windows_.erase(label);
}

// The web process behind a view ended. Without this the window stays blank and the bars
// vanish until the program is started again: each view loads its page again instead, and
// the page's first command brings it back (page_restored). All views of one process report
// the same end; it is logged once.
void WebViews::on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer data) {
  auto* self = static_cast<WebViews*>(data);
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "sorv-label"));
  auto it = label ? self->windows_.find(label) : self->windows_.end();
  if (it == self->windows_.end()) return;
  WindowEntry& w = it->second;
  const auto now = std::chrono::steady_clock::now();
  const PageEnd end = self->recovery_.view_ended(now);
  w.page_gone = true;
  w.restoring = false;
  w.mailbox.clear();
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
      if (self->config_.on_pages_lost) self->config_.on_pages_lost(self->shell_);
    });
  }
}

void WebViews::load_page_again(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second.page_gone) return;
  it->second.restoring = true;
  it->second.first_load = false;
  const std::string url = fmt::format("{}/{}", kOrigin, it->second.spec.page);
  webkit_web_view_load_uri(it->second.view, url.c_str());
}

void WebViews::page_restored(WindowEntry& w, const std::string& label) {
  w.restoring = false;
  w.page_gone = false;
  const double after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - w.gone_at).count();
  spdlog::info("page {} is back {:.1f} s after its web process ended", label, after);
  if (config_.on_page_restored) config_.on_page_restored(shell_, label);
}

void WebViews::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WebViews*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageAsset> asset;
  if (same_origin(uri) && self->config_.assets) {
    std::string p = path ? path : "/";
    asset = self->config_.assets(p);
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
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

const char* WebViews::sender_of(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* label =
      view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), "sorv-label")) : nullptr;
  auto it = label ? windows_.find(label) : windows_.end();
  if (it == windows_.end() || it->second.view != view) return nullptr;
  // The page shown in the view, and the document that asked (a framed page of another origin
  // asks with its own), are ours.
  if (!same_origin(webkit_web_view_get_uri(view))) return nullptr;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (!origin || std::string_view(origin) != kOrigin) return nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") return nullptr;
  return label;
}

void WebViews::on_channel_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WebViews*>(data);
  HeldRequest held(request);
  const char* sender = self->sender_of(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string_view path = uri ? std::string_view(uri) : std::string_view();
  const std::string channel = fmt::format("{}://localhost", kChannelScheme);
  if (!sender) {
    spdlog::warn("refused a request to the command channel from outside the pages");
    held.refuse("refused");
    return;
  }
  if (path == channel + kChannelEventsPath) {
    self->windows_.at(sender).mailbox.wait(std::move(held), kOrigin);
  } else if (path == channel + kChannelCommandPath) {
    self->on_command(sender, std::move(held), request_body(request));
  } else {
    held.refuse("no such channel");
  }
}

void WebViews::on_command(const std::string& label, HeldRequest request,
                          const std::optional<std::string>& body) {
  page_memory_.pages_changed();  // a view asks for its data: it is being built or changed
  nlohmann::json message = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  // Answers exactly once, on the loop thread, whichever thread the command replies from.
  // The page gets the answer as JSON text and parses it itself, keeping the key order.
  // A command dropped unanswered on another thread is refused on the loop.
  std::shared_ptr<HeldRequest> held(new HeldRequest(std::move(request)), [](HeldRequest* h) {
    if (on_main_thread()) {
      delete h;
    } else {
      queue_on_loop([h] { delete h; });
    }
  });
  auto answered = std::make_shared<std::atomic<bool>>(false);
  PageReply answer = [this, held, answered](bool ok, std::string json) {
    if (answered->exchange(true)) return;
    std::string reply = fmt::format(R"({{"ok":{},"value":{}}})", ok ? "true" : "false", json);
    shell_.run_on_loop([held, reply = std::move(reply)] { held->answer(reply, kOrigin); });
  };

  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer(false, json_string("malformed command message"));
    return;
  }
  nlohmann::json args = message.value("args", nlohmann::json::object());
  if (!args.is_object()) args = nlohmann::json::object();
  // The sender's window is the one whose view posted, never what the message claims.
  if (auto it = windows_.find(label); it != windows_.end()) {
    if (it->second.restoring) {
      page_restored(it->second, label);
    } else if (it->second.first_load) {
      // Events sent while the page was still loading found no listener (a take started
      // before a bar's page was up): the page is told what it has to show, as after a reload.
      it->second.first_load = false;
      if (config_.on_page_restored) config_.on_page_restored(shell_, label);
    }
  }
  if (!config_.on_command) {
    answer(false, json_string("no command handler"));
    return;
  }
  config_.on_command(shell_, label, message["cmd"].get<std::string>(), args, answer);
}

}  // namespace sorv_lib::platform
