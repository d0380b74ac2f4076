// The shell's windows: one GTK window with a WebKitGTK 4.1 web view each, pages served from
// the "sorv" URI scheme, page commands and events through the "ipc" scheme (page_channel.h),
// and a page loaded again when its web process ends. Loop thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ground/error.h"
#include "platform/app_shell.h"
#include "platform/linux/desktop/caret_blink.h"
#include "platform/linux/desktop/grab_focus.h"
#include "platform/linux/desktop/page_channel.h"
#include "platform/linux/desktop/page_memory.h"
#include "platform/page_recovery.h"

namespace sorv_lib::platform {

struct WindowEntry {
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Once a pointer zone was set (the bars): the window takes pointer input only inside `zone`
  // (physical pixels), nowhere when it is none.
  bool zoned = false;
  std::optional<PhysicalRect> zone;
  // The view's web process ended: events are dropped until its page is back.
  bool page_gone = false;
  // Its page is loading again after that; the page's first command says it runs.
  bool restoring = false;
  // Its page is loading for the first time; its first command says it runs and listens.
  bool first_load = true;
  MonoTime gone_at{};
  PageMailbox mailbox;  // what is sent to its page, and the page's request for it
};

// Gives the window the input shape of `zone` (physical pixels; pointer input passes through
// everywhere else), or an empty one for none. GTK keeps the shape and applies it again if the
// window is realised anew.
void apply_input_shape(GtkWidget* window, const std::optional<PhysicalRect>& zone);

class WebViews {
 public:
  // The configuration's callbacks are handed `shell`; both outlive this.
  WebViews(AppShell& shell, const ShellConfig& config);
  WebViews(const WebViews&) = delete;
  WebViews& operator=(const WebViews&) = delete;

  // Once GTK is initialised: the web context, with its private storage, and the "sorv" scheme.
  void start();
  // Builds a window and its web view, which starts loading its page.
  Result<void> make_window(const WindowSpec& spec);
  // The window of `label`; null when there is none (or it was closed).
  WindowEntry* find(const std::string& label);
  std::vector<std::string> labels() const;
  // Sends the channel entry `entry` (page_channel.h) to the page of window `target` (every
  // window's when none); a window whose page is gone is skipped.
  // `new_look`: the entry changes what the pages show (their take state), after which a
  // see-through window is repainted from a clear picture.
  void send(const std::optional<std::string>& target, const std::string& entry,
            bool new_look = false);
  // The take state the pages show changed ("idle", "recording", ...).
  void take_state(std::string_view state) { page_memory_.take_state(state); }
  // The pages changed in a way the calls above do not see (a window hidden or closed).
  void pages_changed() { page_memory_.pages_changed(); }
  // The window takes pointer input only inside `zone` from now on (AppShell::set_pointer_zone).
  void set_pointer_zone(WindowEntry& w, const std::optional<PhysicalRect>& zone);
  // Told when the pointer comes into a window's zone or leaves it.
  void on_pointer_crossing(std::function<void(const std::string& label, bool inside)> crossed) {
    crossed_ = std::move(crossed);
  }

 private:
  // The window of a definition, not shown yet.
  GtkWidget* new_window(const WindowSpec& spec) const;
  // The page's side of the shell: its window label, known before its scripts run, and its side
  // of the channel.
  WebKitUserContentManager* new_content_manager(const std::string& label);
  // A web view for the window, in the one web process every page shares.
  WebKitWebView* new_web_view(const WindowSpec& spec);
  void load_page_again(const std::string& label);
  // A page loaded again sent its first command: it runs and listens, so events reach it again
  // and the core may send it what it should show before that command is answered.
  void page_restored(WindowEntry& w, const std::string& label);

  static gboolean on_window_mapped(GtkWidget* window, GdkEvent*, gpointer data);
  static gboolean on_window_crossing(GtkWidget* window, GdkEventCrossing* event, gpointer data);
  static void on_window_destroyed(GtkWidget* window, gpointer data);
  static gboolean on_close_asked(GtkWidget* window, GdkEvent* event, gpointer data);
  static gboolean on_page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
  static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_side_button(GtkWidget* widget, GdkEventButton* event, gpointer data);
  // A request to the channel: a command, or a page asking for its events.
  static void on_channel_request(WebKitURISchemeRequest* request, gpointer data);
  // The label of the window whose page sent `request`: one of our views, showing a page of
  // ours, asking from that page's origin. None for anything else.
  const char* sender_of(WebKitURISchemeRequest* request);
  // A command of the page of window `label`; `body` is what it posted.
  void on_command(const std::string& label, HeldRequest request,
                  const std::optional<std::string>& body);

  AppShell& shell_;
  const ShellConfig& config_;
  std::map<std::string, WindowEntry> windows_;
  WebKitWebContext* web_context_ = nullptr;  // lives as long as the process
  const MonoTime started_ = std::chrono::steady_clock::now();
  PageRecovery recovery_;
  std::optional<CaretBlink> caret_blink_;      // made once GTK is initialised
  std::optional<GrabFocusFilter> grab_focus_;  // likewise
  PageMemory page_memory_;
  std::function<void(const std::string& label, bool inside)> crossed_;
};

}  // namespace sorv_lib::platform
