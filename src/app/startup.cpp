#include "app/startup.h"

#include <pthread.h>

#include <cstdlib>
#include <future>
#include <optional>

#include <spdlog/spdlog.h>

#include "app/bar_setup.h"
#include "app/delivery.h"
#include "app/dictation_wiring.h"
#include "app/hotkeys_setup.h"
#include "app/loop_accessibility.h"
#include "app/setup.h"
#include "app/shell_services.h"
#include "app/tray.h"
#include "audio/audio.h"
#include "auth/session.h"
#include "auth/session_store.h"
#include "cloud/cloud.h"
#include "cloud/vocab_sync.h"
#include "commands/dispatch.h"
#include "commands/meeting_commands.h"
#include "dictation/relay.h"
#include "ground/build_config.h"
#include "ground/phase.h"
#include "logs/crash.h"
#include "logs/logging.h"
#include "meeting/pending.h"
#include "meeting/stop.h"
#include "net/telemetry.h"
#include "platform/app_shell.h"
#include "platform/platform.h"
#include "settings/data_folder.h"
#include "settings/install.h"
#include "settings/settings.h"
#include "settings/settings_notices.h"
#include "store/history_store.h"
#include "store/stats.h"
#include "window/app_config.h"
#include "window/assets.h"
#include "window/permissions.h"

namespace sorv_lib {

namespace fs = std::filesystem;
using platform::AppShell;

namespace {

// The background log writer, kept for the life of the process.
std::optional<LogWriterGuard> g_log_writer;

uint64_t ms_since(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - since)
                                   .count());
}

// The windows and pages of this program, as the shell takes them.
struct AppContext {
  std::string product_name;
  std::vector<platform::WindowSpec> windows;
  platform::ShellImage window_icon;
  platform::ShellImage tray_image;
  platform::AssetServer assets;
};

platform::WindowSpec window_spec(const window::WindowConfig& w) {
  platform::WindowSpec spec;
  spec.label = w.label;
  spec.page = w.page;
  spec.title = w.title;
  spec.width = w.size.width;
  spec.height = w.size.height;
  if (w.min_size) {
    spec.min_width = w.min_size->width;
    spec.min_height = w.min_size->height;
  }
  spec.centered = w.centered;
  if (w.position) spec.position = std::pair{w.position->x, w.position->y};
  spec.visible = w.visible;
  spec.resizable = w.resizable;
  spec.decorations = w.decorations;
  spec.transparent = w.transparent;
  spec.always_on_top = w.always_on_top;
  spec.skip_taskbar = w.skip_taskbar;
  spec.focus = w.focus && w.focusable;
  // Closing the main window hides it: the program goes on in the tray, and the tray's items
  // and a second start show the window again with its page as it was.
  spec.hide_on_close = w.label == "main";
  return spec;
}

AppContext build_app_context() {
  const auto generated = window::build_app_context();
  AppContext context;
  context.product_name = generated.product_name;
  context.window_icon = {generated.default_window_icon.width, generated.default_window_icon.height,
                         generated.default_window_icon.rgba};
  context.tray_image = {generated.tray_image.width, generated.tray_image.height,
                        generated.tray_image.rgba};
  for (const auto& w : generated.windows) {
    if (w.create_at_start) context.windows.push_back(window_spec(w));
  }
  context.assets = [](const std::string& path) -> std::optional<platform::PageAsset> {
    auto served = window::serve_asset(path);
    if (!served) return std::nullopt;
    platform::PageAsset asset{std::move(served->body), served->content_type, {}};
    if (served->policy) asset.headers.emplace_back("Content-Security-Policy", *served->policy);
    return asset;
  };
  return context;
}

// Builds the context on its own thread with an 8 MiB stack and waits for it. A failure there
// takes the panic path on this thread, the main one, where the start-up dialog may be shown.
AppContext build_context_on_big_stack() {
  struct Job {
    AppContext context;
    std::optional<std::string> failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "sorv-context");
        auto* job = static_cast<Job*>(data);
        try {
          job->context = build_app_context();
        } catch (const std::exception& e) {
          job->failure = e.what();
        } catch (...) {
          job->failure = "unknown exception";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failure) panic(fmt::format("building the application context failed: {}", *job.failure));
  return std::move(job.context);
}

// The single-instance callback: show and focus the main window.
void focus_main_window(AppShell& shell) {
  if (!shell.window_exists("main")) return;
  (void)shell.show_window("main");
  (void)shell.focus_window("main");
}

void on_run_event(AppShell& shell, platform::RunEvent event) {
  SHUTDOWN.store(true);
  if (event == platform::RunEvent::ExitRequested) {
    if (auto state = managed_state(shell)) {
      // No capture outlives the loop. A take that records is kept for the next start to send
      // (a session ending during a latched take must not lose what was said).
      if (state->take) {
        state->take->keep_recording_at_exit();
      } else {
        state->recorder->with([](std::optional<audio::Recorder>& slot) {
          std::optional<audio::Recorder> taken = std::move(slot);
          slot.reset();
          if (taken) (void)audio::stop_recorder(*taken);
        });
      }
      // A recording meeting's captures end too; what it recorded stays on disk, pending, for
      // the next start to upload.
      if (state->meeting)
        meeting::set_meeting_aside(commands::meeting_env(state), "the program is ending");
      // What the clipboard owner holds goes to a clipboard manager, if one keeps it.
      if (state->delivery) state->delivery->stop();
    }
  } else if (g_log_writer) {
    g_log_writer->sink->drain();
  }
}

// A page that has just loaded (for the first time, or again after its web process ended)
// starts out idle, and the events sent before it listened are gone: it is told the take state
// the pages were last sent, so a bar that came up during a take shows that take.
void restore_page(AppShell& shell, const std::string& window) {
  auto state = managed_state(shell);
  if (!state) return;
  if (!state->take) return;
  const auto shown = state->take->shown_state();
  if (shown == "idle") return;  // what the page shows already
  shell.emit_to(window, "sorv:state", shown);
}

// The pages' web process kept ending, so the shell stopped loading them: the user hears of it
// the way the fatal dialogs tell it, with the log to look at. Dictation itself goes on.
void pages_lost(AppShell& shell) {
  std::string log = "the \"logs\" folder of Sorvanel's data folder";
  if (auto dir = platform::app_data_dir()) {
    log = (*dir / "logs" / DailyUtcFileSink::file_name_for(std::chrono::system_clock::now()))
              .string();
  }
  spdlog::error(
      "the pages' web process ended three times within a minute; the windows stay "
      "empty until Sorvanel is started again");
  shell.message_dialog(
      {"Sorvanel",
       fmt::format("Sorvanel's windows stopped working three times in a minute, so they are not "
                   "opened again. Dictation with the hotkey keeps working; quit Sorvanel from its "
                   "tray icon and start it again to get the windows back.\n\n{}If this keeps "
                   "happening, contact support at {}.",
                   // Claimed only when the log file is written.
                   log_file_in_use() ? fmt::format("A diagnostic log was saved at {}. ", log)
                                     : std::string(),
                   build::kSupportEmail),
       platform::DialogButtons::Ok});
}

// The account features over the state's pieces; the state's vocabulary seams lead to them.
void connect_cloud(AppState& state, std::shared_ptr<SessionStore> session,
                   std::shared_ptr<AuthSession> auth) {
  cloud::CloudServices services;
  services.runtime = state.runtime;
  services.settings = state.settings;
  services.store = state.store;
  services.session = std::move(session);
  services.auth = std::move(auth);
  services.app = state.app;
  services.shell = state.shell;
  services.clock = state.platform.clock;
  services.ui_language = state.ui_language;
  services.open_url = [shell = state.shell](const std::string& url) {
    return shell->open_url(url);
  };
  auto features = std::make_shared<cloud::Cloud>(std::move(services));
  state.cloud = features;
  state.spawn_vocab_reconcile = [features](const std::string& email) {
    cloud::spawn_vocab_reconcile(features, email);
  };
  state.schedule_vocab_push = [features] { cloud::schedule_vocab_push(features); };
}

SetupServices setup_services() {
  SetupServices services;
  services.default_microphone_present = [](const std::shared_ptr<AppState>& state) {
    return state->platform.audio && state->platform.audio->default_input_device() != nullptr;
  };
  services.create_telemetry = [](const std::string&, const std::shared_ptr<AppState>& state) {
    TelemetrySources sources;
    sources.clock = state->platform.clock;
    sources.runtime = state->runtime;
    sources.settings = state->settings;
    sources.user_id = []() -> std::optional<std::string> {
      auto token = stored_access_token();
      return token ? token_user_id(*token) : std::nullopt;
    };
    create_telemetry_client(std::move(sources));
  };
  services.resume_pending_meetings = [](const std::shared_ptr<AppState>& state) {
    // Nothing records or stops yet: segment files without a record were left by a run that
    // ended before its meeting did, and are uploaded with the rest.
    const auto env = commands::meeting_env(state);
    meeting::adopt_orphaned_segments(env.meetings_dir, *env.files);
    if (has_session()) meeting::spawn_pending_retry(env);
  };
  services.resend_kept_takes = [](const std::shared_ptr<AppState>& state) {
    if (state->take) state->take->resend_kept_takes();
  };
  services.capture = [](const std::string& event, nlohmann::ordered_json properties,
                        TelemetryDone done) {
    telemetry_capture(event, std::move(properties), std::move(done));
  };
  connect_bar_setup(services);
  connect_hotkey_setup(services);
  return services;
}

[[noreturn]] void fail_state_initialize(const AppError& error, std::source_location where) {
  const std::string text = fmt::format("AppState::initialize failed: {}", fmt_app_error(error));
  spdlog::error("{}", text);
  write_crash_record(text, CrashLocation{where.file_name(), where.line(), where.column()},
                     "startup");
  show_fatal_startup_dialog("state.initialize", fmt_app_error(error));
  spdlog::default_logger()->flush();
  std::exit(1);
}

// Keeps the lifecycle alive for the early identity lookup.
asio::awaitable<void> look_up_identity_early(std::shared_ptr<AuthSession> auth) {
  co_await auth->look_up_early();
}

// The shell's configuration: this program's windows, images and pages, and its callbacks.
// The setup hook finds the shell in `shell_slot` once it is built.
platform::ShellConfig shell_config(AppContext& context,
                                   std::shared_ptr<std::shared_ptr<AppShell>> shell_slot) {
  platform::ShellConfig config;
  config.identifier = build::kAppIdentifier;
  config.product_name = context.product_name;
  config.on_second_instance = focus_main_window;
  config.on_command = route_page_command;
  config.on_run_event = on_run_event;
  config.on_page_restored = restore_page;
  config.on_pages_lost = pages_lost;
  config.windows = context.windows;
  config.window_icon = std::move(context.window_icon);
  config.tray_image = std::move(context.tray_image);
  config.assets = context.assets;
  config.on_setup = [shell_slot](AppShell&) -> Result<void> {
    auto done = app_setup(*shell_slot, setup_services());
    if (!done) panic(fmt::format("Failed to setup app: {}", fmt_app_error(done.error())));
    return done;
  };
  return config;
}

// Data folder, WAL size and install record; skipped without a folder.
void prepare_data_folder(AppShell& shell) {
  auto dir = shell.app_data_dir();
  if (!dir) return;
  auto files = platform::make_local_file_system();
  (void)files->create_dirs(*dir);
  secure_data_folder(*files, *dir);
  std::error_code ec;
  auto wal = fs::file_size(*dir / "sorv.sqlite-wal", ec);
  WAL_BYTES.store(ec ? 0 : wal);
  load_install_record(*dir);
}

// The stored session, read on a thread of its own while the shell builds its windows (the
// keyring answers over D-Bus), and the account's identity lookup started from there: the
// page's boot waits for that lookup, so it starts as early as the session is known.
struct EarlySession {
  platform::Platform platform;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<SessionStore> session;  // the process's, held here and by whoever uses it
  std::shared_ptr<AuthSession> auth;
};

EarlySession open_session(platform::Platform platform) {
  EarlySession early{std::move(platform), std::make_shared<Runtime>(), nullptr, nullptr};
  early.session = std::make_shared<SessionStore>(early.platform.files, early.platform.protector);
  if (auto dir = platform::app_data_dir()) early.session->load(*dir);
  // The token lifecycle runs its transfers on the application's runtime: no pool of its own.
  early.auth = make_auth_session(early.session, early.platform.clock, early.runtime);
  early.runtime->co_spawn(look_up_identity_early(early.auth));
  return early;
}

// What the shared state needs opened before it is put together; a failure to open any of it
// ends the start with the fatal dialog.
struct OpenedState {
  EarlySession early;
  fs::path dir;
  std::shared_ptr<HistoryStore> store;
  Settings settings;
  std::optional<UnusableSettings> unusable_settings;
};

OpenedState open_state(AppShell& shell, EarlySession early) {
  const auto& platform = early.platform;
  auto dir = shell.app_data_dir();
  if (!dir) {
    fail_state_initialize(AppError::other(fmt::format("data dir: {}", dir.error().text())),
                          std::source_location::current());
  }
  if (auto made = platform.files->create_dirs(*dir); !made) {
    fail_state_initialize(made.error(), std::source_location::current());
  }
  auto store = open_history_store(*dir, platform.clock);
  if (!store) fail_state_initialize(store.error(), std::source_location::current());
  std::optional<UnusableSettings> unusable;
  auto settings = load_settings(*platform.files, *dir, &unusable);
  if (!settings) fail_state_initialize(settings.error(), std::source_location::current());
  install_session_store(early.session);
  if (settings->user_email) {
    if (auto stamped = (*store)->backfill_user_key(*settings->user_email); !stamped) {
      fail_state_initialize(stamped.error(), std::source_location::current());
    }
  }
  (*store)->set_user_key(early.session->account_email());
  return OpenedState{std::move(early), *dir, std::move(*store), std::move(*settings),
                     std::move(unusable)};
}

// A settings file this start could not use (the defaults are in use): the user is told once,
// in the page's language, when the main page listens (a notice it must act on: it stays).
void tell_unusable_settings(AppState& state, std::optional<fs::path> kept) {
  state.notices->post("sorv:recovered", [kept = std::move(kept)] {
    const char* home = std::getenv("HOME");
    nlohmann::ordered_json notice = nlohmann::ordered_json::object();
    notice["count"] = 0;
    notice["text"] =
        unusable_settings_notice(kept, home ? fs::path(home) : fs::path(), ui_language());
    notice["stays"] = true;
    spdlog::info("told the user: {}", notice["text"].get<std::string>());
    return notice;
  });
}

// The shared state over what was opened: delivery, bar, updater, account, cloud and the take.
std::shared_ptr<AppState> make_app_state(const std::shared_ptr<AppShell>& shell, OpenedState opened,
                                         const platform::WindowSpec& bar_spec) {
  const auto& platform = opened.early.platform;
  auto state = std::make_shared<AppState>();
  state->app = shell;
  state->shell = shell;
  // Notices of the start-up wait for the main window's first view.
  state->notices = std::make_shared<platform::HeldNotices>(shell);
  state->platform = platform;
  state->runtime = opened.early.runtime;
  state->data_dir = opened.dir;
  state->store = opened.store;
  // The home view's figures are read now, off the loop: the page's first ask finds them kept
  // (or waits for this read) instead of scanning the history on the loop thread.
  state->runtime->spawn_blocking([store = opened.store] { (void)history_totals(*store); });
  state->settings = std::make_shared<SettingsHolder>(platform.files, opened.dir / "settings.json",
                                                     std::move(opened.settings));
  if (opened.unusable_settings) tell_unusable_settings(*state, opened.unusable_settings->kept);
  connect_tray(*state);
  state->delivery_host = std::make_shared<AppDeliveryHost>(state->settings, state->ui_language);
  // GTK's accessibility bridge and our reads of other programs share libatspi: all on the loop.
  auto accessibility =
      accessibility_on_loop(platform::make_atspi_accessibility(),
                            [weak = std::weak_ptr<AppShell>(shell)](std::function<void()> task) {
                              if (auto s = weak.lock()) s->run_on_loop(std::move(task));
                            });
  // Where the focus goes from now on: a take then finds its target without a search.
  accessibility->follow_focus();
  state->delivery = make_desktop_delivery(state->delivery_host, platform.clock, accessibility);
  // The executable's path now: once an update replaces the file, /proc/self/exe names the old one.
  if (auto exe = shell->current_exe()) state->updater = make_update_service(*exe);
  make_desktop_bar(state, bar_spec);
  auto auth = opened.early.auth;
  install_auth_session(auth);
  state->session = opened.early.session;
  state->auth = auth;
  state->relay = &relay();
  connect_cloud(*state, opened.early.session, auth);
  // The take, the hotkey handler and the bindings (live from the first-turn setup on).
  wire_dictation(state, shell);
  return state;
}

}  // namespace

void route_page_command(AppShell& shell, const std::string& window, const std::string& name,
                        const nlohmann::json& args, platform::PageReply reply) {
  auto state = managed_state(shell);
  if (window::is_shell_command(name)) {
    serve_shell_service(shell, window, name, args, reply, state ? state->updater : nullptr,
                        state ? state->runtime : nullptr);
    return;
  }
  if (!state) {
    reply(false, platform::json_string("app state was not managed before run()"));
    return;
  }
  commands::CommandRequest request;
  request.name = name;
  request.args = args;
  request.window = window;
  // The dispatcher's text goes to the page as it is, keys in the order the command wrote them.
  request.reply = [reply](commands::CommandAnswer answer) {
    reply(answer.ok, std::move(answer.json));
  };
  auto fallback = reply;
  if (!commands::dispatch_command(state, std::move(request))) {
    fallback(false, platform::json_string(commands::command_not_found_text(name)));
  }
}

void run() {
  BOOT_INSTANT = std::chrono::steady_clock::now();
  g_log_writer = init_logging(platform::app_data_dir());
  install_panic_hook();
  // Fatal dialogs of this program are the window system's.
  set_fatal_dialog_presenter(
      [](const platform::MessageDialog& dialog) { return platform::show_system_dialog(dialog); },
      platform::open_url_in_browser);

  // The generated context is built on its own thread.
  AppContext context = build_context_on_big_stack();
  platform::WindowSpec bar_spec;
  for (const auto& w : context.windows) {
    if (w.label == window::kBarWindowLabel) bar_spec = w;
  }
  auto early = std::async(std::launch::async, open_session, platform::make_desktop_platform());
  // The setup hook needs the shell's own shared pointer.
  auto shell_slot = std::make_shared<std::shared_ptr<AppShell>>();
  auto built = platform::build_desktop_shell(shell_config(context, shell_slot));
  if (!built) {
    show_fatal_startup_dialog("builder.build", fmt_app_error(built.error()));
    spdlog::default_logger()->flush();
    std::exit(1);
  }
  std::shared_ptr<AppShell> shell = *built;
  *shell_slot = shell;
  prepare_data_folder(*shell);

  const auto state_init = std::chrono::steady_clock::now();
  auto state = make_app_state(shell, open_state(*shell, early.get()), bar_spec);
  MS_STATE_INIT.store(ms_since(state_init));
  shell->manage(state);
  MS_TO_MANAGE.store(ms_since(BOOT_INSTANT));
  // The loop runs setup on its first turn and never returns.
  shell->run_loop();
  std::abort();
}

platform::WindowSpec bar_window_spec() {
  return window_spec(*window::build_app_context().window(window::kBarWindowLabel));
}

}  // namespace sorv_lib
