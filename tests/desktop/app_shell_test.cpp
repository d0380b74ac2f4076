// The GTK/WebKitGTK shell under the private desktop session: windows, the page scheme, page
// commands with replies, events, the tray handler and exit.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "app/state.h"
#include "app/tray.h"
#include "platform/app_shell.h"
#include "platform/global_shortcuts.h"
#include "platform/linux/desktop/web_process_options.h"
#include "platform/memory/memory_platform.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace sorv_lib::platform {
namespace {

using sorv_test::TempDir;

// A page that sends one command on load and shows what came back, and what events arrive.
constexpr const char* kPage = R"(<!doctype html><html><body><p id="out">waiting</p><script>
const post = (message) => fetch('ipc://localhost/invoke', {method: 'POST', body: JSON.stringify(message)})
  .then((r) => r.text());
window.__sorvShell = { event(name, payload, target) {
  document.title = 'event:' + name + ':' + JSON.stringify(payload);
  post({cmd: 'seen_event', args: {name, payload}, label: 'x'});
} };
post({cmd: 'echo', args: {n: 41}, label: 'forged'})
  .then(r => post({cmd: 'result', args: JSON.parse(r), label: 'x'}));
</script></body></html>)";

ShellConfig test_config(const std::function<void(AppShell&, const std::string&, const std::string&,
                                                 const nlohmann::json&, PageReply)>& on_command) {
  ShellConfig config;
  config.identifier = "app.sorv.shelltest";
  config.product_name = "Sorvanel";
  WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Shell test";
  WindowSpec bar;
  bar.label = "sorv-bar";
  bar.page = "index.html";
  bar.title = "Shell test bar";
  bar.visible = false;
  bar.focus = false;
  bar.transparent = true;
  config.windows = {main, bar};
  config.assets = [](const std::string& path) -> std::optional<PageAsset> {
    if (path != "/index.html") return std::nullopt;
    return PageAsset{
        kPage,
        "text/html",
        {{"Content-Security-Policy", "default-src 'self' 'unsafe-inline'; connect-src ipc:"}}};
  };
  config.on_command = on_command;
  return config;
}

TEST(GtkShell, PageCommandsAnswerFromAnyThreadAndEventsReachThePage) {
  SORV_REQUIRE_DESKTOP();
  EXPECT_EXIT(
      {
        std::vector<std::string> seen;
        std::thread::id loop_thread = std::this_thread::get_id();
        auto config =
            test_config([&](AppShell& shell, const std::string& window, const std::string& cmd,
                            const nlohmann::json& args, PageReply reply) {
              if (std::this_thread::get_id() != loop_thread) std::_Exit(3);
              if (cmd == "echo") {
                if (window != "main" && window != "sorv-bar") std::_Exit(4);
                // Answered later from another thread, like a spawned command.
                std::thread([reply, args] {
                  reply(true, std::to_string(args["n"].get<int>() + 1));
                }).detach();
              } else if (cmd == "result") {
                if (args != nlohmann::json({{"ok", true}, {"value", 42}})) std::_Exit(5);
                reply(true, "null");
                if (window == "main") shell.emit_to("main", "sorv:test", {{"a", 1}});
              } else if (cmd == "seen_event") {
                reply(true, "null");
                if (args["name"] == "sorv:test" && window == "main") shell.request_exit(0);
              } else {
                reply(false, json_string("unknown"));
              }
            });
        auto shell = build_desktop_shell(std::move(config));
        if (!shell) std::_Exit(2);
        (*shell)->run_loop();
      },
      ::testing::ExitedWithCode(0), "");
}

// The threads of this process that run with a realtime scheduling policy, by name.
std::vector<std::string> realtime_threads() {
  std::vector<std::string> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    // WebKit raises its threads with SCHED_RESET_ON_FORK, which the answer carries along.
    const int policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    if (policy != SCHED_RR && policy != SCHED_FIFO) continue;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    found.push_back(name);
  }
  return found;
}

// WebKit raises the threads that take its web process's messages to a realtime policy where
// it may (as root, or through RealtimeKit). They share an allocator lock with the loop thread,
// and a realtime thread waiting for that lock kept an ordinary holder off its core: the loop
// then answered nothing for about 0.9 s. Checked once the page's messages have come in.
// Runs the shell until the main page's command has come back, then ends: with 0 when `found`
// finds nothing, else with 6 after listing what it found as `what`. For a death test's body.
void run_until_the_page_answered(const char* what,
                                 const std::function<std::vector<std::string>()>& found) {
  auto config = test_config([&](AppShell& shell, const std::string& window, const std::string& cmd,
                                const nlohmann::json& args, PageReply reply) {
    if (cmd == "echo") {
      reply(true, std::to_string(args["n"].get<int>() + 1));
      return;
    }
    reply(true, "null");
    if (cmd != "result" || window != "main") return;
    if (args != nlohmann::json({{"ok", true}, {"value", 42}})) std::_Exit(5);
    const auto items = found();
    for (const auto& item : items) std::fprintf(stderr, "%s: %s\n", what, item.c_str());
    if (!items.empty()) std::_Exit(6);
    shell.request_exit(0);
  });
  auto shell = build_desktop_shell(std::move(config));
  if (!shell) std::_Exit(2);
  (*shell)->run_loop();
}

TEST(GtkShell, NoThreadOfTheProgramRunsRealtime) {
  SORV_REQUIRE_DESKTOP();
  EXPECT_EXIT(run_until_the_page_answered("realtime thread", realtime_threads),
              ::testing::ExitedWithCode(0), "");
}

// The libraries of Mesa's software renderer mapped into this process, by file name.
std::vector<std::string> software_gl_mapped() {
  std::vector<std::string> found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    const bool mesa = file.starts_with("libLLVM") || file.starts_with("libgallium") ||
                      file.find("_dri.so") != std::string::npos;
    if (mesa && std::ranges::find(found, file) == found.end()) found.push_back(file);
  }
  return found;
}

// Without a GPU the pages draw without OpenGL, yet WebKit opened an EGL display here too:
// Mesa's software renderer and LLVM, about 16 MB of this process's own memory. Checked once the
// page's messages have come in, by when WebKit has asked for the display.
TEST(GtkShell, WithoutAGpuThePagesRunAndNoSoftwareRendererIsMappedHere) {
  SORV_REQUIRE_DESKTOP();
  if (gpu_present()) GTEST_SKIP() << "a GPU render node is present: the views composite with it";
  EXPECT_EXIT(
      {
        keep_software_gl_out_of_this_process();
        run_until_the_page_answered("mapped", software_gl_mapped);
      },
      ::testing::ExitedWithCode(0), "");
}

// A page that asks two commands whose answers have a fixed key order and reports the keys it
// sees, in the order JavaScript enumerates them.
constexpr const char* kKeyOrderPage = R"(<!doctype html><html><body><script>
const send = (message) => fetch('ipc://localhost/invoke', {method: 'POST', body: JSON.stringify(message)})
  .then((r) => r.text());
const post = (cmd) => send({cmd, args: {}, label: 'x'}).then((text) => JSON.parse(text));
(async () => {
  const caps = await post('platform_caps');
  const settings = await post('get_settings');
  await send({cmd: 'report', label: 'x', args: {
    caps: Object.keys(caps.value), settings: Object.keys(settings.value)}});
})();
</script></body></html>)";

std::vector<std::string> strings(const nlohmann::json& array) {
  std::vector<std::string> out;
  for (const auto& v : array) out.push_back(v.get<std::string>());
  return out;
}

// Runs the shell over the page above, with the program's own command routing, the real
// dispatcher and a state of in-memory doubles; the page's report is written to `report`.
void run_key_order_shell(const TempDir& dir, const std::filesystem::path& report) {
  auto config = test_config([&](AppShell& shell, const std::string& window, const std::string& cmd,
                                const nlohmann::json& args, PageReply reply) {
    if (cmd != "report") {
      route_page_command(shell, window, cmd, args, std::move(reply));
      return;
    }
    sorv_test::write_file(report, args.dump());
    reply(true, "null");
    shell.request_exit(0);
  });
  config.assets = [](const std::string& path) -> std::optional<PageAsset> {
    if (path != "/index.html") return std::nullopt;
    return PageAsset{kKeyOrderPage, "text/html", {}};
  };
  auto shell = build_desktop_shell(std::move(config));
  if (!shell) std::_Exit(2);
  static MemoryPlatform mem;
  auto state = std::make_shared<AppState>();
  state->platform = mem.platform();
  state->runtime = std::make_shared<Runtime>(1, 1);
  state->data_dir = dir.path();
  state->settings =
      std::make_shared<SettingsHolder>(mem.files, dir / "settings.json", default_settings());
  (*shell)->manage(state);
  (*shell)->run_loop();
}

// platform_caps and get_settings through the program's own command routing, the dispatcher and
// the WebKitGTK reply: the page sees their keys in the order the commands wrote them (the
// features, then "lane" and "os"; the settings in the order of the settings file).
TEST(GtkShell, AnswersReachThePageWithTheirKeysInOrder) {
  SORV_REQUIRE_DESKTOP();
  TempDir dir;
  const auto report = dir / "keys.json";
  EXPECT_EXIT(run_key_order_shell(dir, report), ::testing::ExitedWithCode(0), "");
  const auto seen = nlohmann::json::parse(sorv_test::read_file(report));

  std::vector<std::string> features;
  const auto lanes = nlohmann::ordered_json::parse(
      sorv_test::read_file(sorv_test::source_dir() / "ui" / "lanes.json"));
  for (const auto& [name, row] : lanes["features"].items()) features.push_back(name);
  features.push_back("lane");
  features.push_back("os");
  EXPECT_EQ(strings(seen["caps"]), features);

  std::vector<std::string> fields;
  const auto file = nlohmann::ordered_json::parse(
      sorv_test::read_file(sorv_test::source_dir() / "tests/fixtures/settings/defaults.json"));
  for (const auto& [name, value] : file.items()) fields.push_back(name);
  ASSERT_EQ(fields.size(), 40u);
  EXPECT_EQ(fields.front(), "cloud_consent_version");
  EXPECT_EQ(strings(seen["settings"]), fields);
}

// A page that keeps every event it gets, as [name, payload written back as JSON, target], and
// sends them all to the core when "sorv:test-end" comes.
constexpr const char* kEventLogPage = R"(<!doctype html><html><body><script>
const post = (cmd, args) => fetch('ipc://localhost/invoke',
  {method: 'POST', body: JSON.stringify({cmd, args, label: 'x'})});
const seen = [];
window.__sorvShell = { event(name, payload, target) {
  if (name === 'sorv:test-end') return void post('report', {seen: JSON.stringify(seen)});
  seen.push([name, JSON.stringify(payload), target]);
} };
post('ready', {});
</script></body></html>)";

struct SentEvent {
  std::optional<std::string> target;  // every window when none
  std::string name;
  nlohmann::ordered_json payload;
};

// What the core sends the pages in a take and more: keys in an order of their own, text that
// needs escaping in a script or in JSON, a large payload, numbers, null; to every window and to
// one of them.
std::vector<SentEvent> events_to_send() {
  std::vector<SentEvent> events;
  const std::string big(200'000, 'x');
  for (int i = 0; i < 150; ++i) {
    events.push_back({std::nullopt, "sorv:level", 0.001 * i});
    if (i % 10 == 0) {
      events.push_back({std::nullopt, "sorv:state", i % 20 == 0 ? "recording" : "processing"});
      nlohmann::ordered_json row;
      row["z_last_first"] = i;
      row["a"] = "quote \" backslash \\ newline \n tab \t";
      row["text"] =
          "na\xc3\xafve \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xe2\x80\xa8 </script> ${x} `";
      row["none"] = nullptr;
      row["list"] = {3, 2, 1};
      events.push_back({std::string("main"), "sorv:transcription-saved", row});
      events.push_back({std::string("sorv-bar"), "sorv:pill-hover", i % 20 == 0});
    }
  }
  events.push_back({std::nullopt, "sorv:blocked", big});
  return events;
}

// Sends `events` to both pages once both run; each page's record goes to a file named after
// its window in `dir`.
void run_event_log_shell(const TempDir& dir, const std::vector<SentEvent>& events) {
  int ready = 0;
  int reports = 0;
  auto config = test_config([&](AppShell& shell, const std::string& window, const std::string& cmd,
                                const nlohmann::json& args, PageReply reply) {
    reply(true, "null");
    if (cmd == "ready" && ++ready == 2) {
      // Sent from another thread, as a take sends them.
      std::thread([&shell, &events] {
        for (const auto& e : events) {
          if (e.target) {
            shell.emit_to(*e.target, e.name, e.payload);
          } else {
            shell.emit_all(e.name, e.payload);
          }
        }
        shell.emit_all("sorv:test-end", nullptr);
      }).detach();
    } else if (cmd == "report") {
      sorv_test::write_file(dir / window, args["seen"].get<std::string>());
      if (++reports == 2) shell.request_exit(0);
    }
  });
  config.assets = [](const std::string& path) -> std::optional<PageAsset> {
    if (path != "/index.html") return std::nullopt;
    return PageAsset{kEventLogPage, "text/html", {}};
  };
  auto shell = build_desktop_shell(std::move(config));
  if (!shell) std::_Exit(2);
  (*shell)->run_loop();
}

// Every event reaches the page it was sent to, once and in the order sent, with its payload's
// keys in order and its text intact; pages it was not sent to never see it.
TEST(GtkShell, EventsReachTheirPagesInOrderAndWhole) {
  SORV_REQUIRE_DESKTOP();
  TempDir dir;
  const auto events = events_to_send();
  EXPECT_EXIT(run_event_log_shell(dir, events), ::testing::ExitedWithCode(0), "");

  for (const std::string window : {"main", "sorv-bar"}) {
    SCOPED_TRACE(window);
    std::vector<const SentEvent*> expected;
    for (const auto& e : events) {
      if (!e.target || *e.target == window) expected.push_back(&e);
    }
    const auto seen = nlohmann::json::parse(sorv_test::read_file(dir / window));
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      const SentEvent& e = *expected[i];
      EXPECT_EQ(seen[i][0], e.name) << "event " << i;
      // Compared as ordered JSON: the same keys in the same order, the same values (a page
      // writes 0.0 back as 0).
      EXPECT_EQ(nlohmann::ordered_json::parse(seen[i][1].get<std::string>()), e.payload)
          << "event " << i;
      EXPECT_EQ(seen[i][2], e.target ? nlohmann::json(*e.target) : nlohmann::json(nullptr))
          << "event " << i;
    }
  }
}

// A page with a framed document of another origin (a sandboxed frame) that sends a command
// and asks for the window's events. The page reports what became of the frame's requests, of a
// GET of its own and of a request to a path the channel does not have, once an event the core
// keeps sending reached the page itself.
constexpr const char* kForeignFramePage = R"(<!doctype html><html><body><script>
const outcome = (path, init) => fetch('ipc://localhost' + path, init)
  .then((r) => r.text()).then(() => 'answered', () => 'refused');
const seen = {};
let reported = false;
const report = async () => {
  if (reported || !seen.event || !seen.command || !seen.events) return;
  reported = true;
  seen.get = await outcome('/invoke');
  seen.other = await outcome('/other', {method: 'POST', body: '{}'});
  fetch('ipc://localhost/invoke', {method: 'POST', body: JSON.stringify({cmd: 'report', args: seen, label: 'x'})});
};
window.__sorvShell = { event(name) { if (name === 'sorv:test') { seen.event = true; report(); } } };
addEventListener('message', (e) => { seen[e.data.what] = e.data.outcome; report(); });
</script><iframe sandbox="allow-scripts" src="/frame.html"></iframe></body></html>)";

// The framed document: served from the pages' origin, but sandboxed, so of an origin of its own.
constexpr const char* kForeignFrame = R"(<!doctype html><html><body><script>
const tell = (what) => (outcome) => parent.postMessage({what, outcome}, '*');
fetch('ipc://localhost/events', {method: 'POST'})
  .then(() => 'answered', () => 'refused').then(tell('events'));
fetch('ipc://localhost/invoke', {method: 'POST', body: JSON.stringify({cmd: 'from_frame', args: {}, label: 'main'})})
  .then(() => 'answered', () => 'refused').then(tell('command'));
</script></body></html>)";

// Runs the shell over kForeignFramePage, sending "sorv:test" to its window again and again (a
// request that took the page's place would get one of them); the page's report goes to `report`.
void run_foreign_frame_shell(const std::filesystem::path& report) {
  auto config = test_config([&](AppShell& shell, const std::string&, const std::string& cmd,
                                const nlohmann::json& args, PageReply reply) {
    if (cmd == "from_frame") std::_Exit(7);
    reply(true, "null");
    if (cmd != "report") return;
    sorv_test::write_file(report, args.dump());
    shell.request_exit(0);
  });
  config.windows.resize(1);
  config.assets = [](const std::string& path) -> std::optional<PageAsset> {
    if (path == "/frame.html") return PageAsset{kForeignFrame, "text/html", {}};
    if (path != "/index.html") return std::nullopt;
    return PageAsset{kForeignFramePage, "text/html", {}};
  };
  auto shell = build_desktop_shell(std::move(config));
  if (!shell) std::_Exit(2);
  std::thread([weak = std::weak_ptr<AppShell>(*shell)] {
    while (auto alive = weak.lock()) {
      alive->emit_to("main", "sorv:test", nullptr);
      alive.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
  (*shell)->run_loop();
  std::_Exit(0);
}

// Only the pages themselves use the channel: a framed document of another origin has neither
// its commands nor the window's events, and a GET or an unknown path is refused.
TEST(GtkShell, TheChannelRefusesEveryoneButThePagesThemselves) {
  SORV_REQUIRE_DESKTOP();
  TempDir dir;
  const auto report = dir / "report.json";
  EXPECT_EXIT(run_foreign_frame_shell(report), ::testing::ExitedWithCode(0), "");
  const auto seen = nlohmann::json::parse(sorv_test::read_file(report));
  EXPECT_EQ(seen["command"], "refused");
  EXPECT_EQ(seen["events"], "refused");
  EXPECT_EQ(seen["get"], "refused");
  EXPECT_EQ(seen["other"], "refused");
}

// A page that reports every focus and blur of its window, and says once that it runs.
constexpr const char* kFocusPage = R"(<!doctype html><html><body><script>
const post = (cmd, args) => fetch('ipc://localhost/invoke',
  {method: 'POST', body: JSON.stringify({cmd, args, label: 'x'})});
for (const type of ['focus', 'blur']) window.addEventListener(type, () => post('window_event', {type}));
post('ready', {});
</script></body></html>)";

// Runs `steps` on its own thread once both pages run; the focus and blur events each window's
// page reported are appended to `seen` (as "label:type"), guarded by `mutex`.
void run_focus_shell(std::mutex& mutex, std::vector<std::string>& seen,
                     std::function<void()> steps) {
  int ready = 0;
  ShellConfig config = test_config([&](AppShell&, const std::string& window, const std::string& cmd,
                                       const nlohmann::json& args, PageReply reply) {
    reply(true, "null");
    if (cmd == "window_event") {
      std::lock_guard lock(mutex);
      seen.push_back(window + ":" + args["type"].get<std::string>());
    } else if (cmd == "ready" && ++ready == 2) {
      std::thread(steps).detach();
    }
  });
  // Two windows that take the focus, side by side.
  config.windows[0].title = "Focus test main";
  config.windows[0].position = std::make_pair(0, 0);
  config.windows[1] = config.windows[0];
  config.windows[1].label = "other";
  config.windows[1].title = "Focus test other";
  config.windows[1].position = std::make_pair(700, 0);
  config.windows[0].width = config.windows[1].width = 400;
  config.windows[0].height = config.windows[1].height = 300;
  config.assets = [](const std::string& path) -> std::optional<PageAsset> {
    if (path != "/index.html") return std::nullopt;
    return PageAsset{kFocusPage, "text/html", {}};
  };
  auto shell = build_desktop_shell(std::move(config));
  if (!shell) std::_Exit(2);
  (*shell)->run_loop();
}

// A global shortcut (a passive key grab on the root window, as the hotkeys use) makes X move
// the keyboard focus to the grab for as long as the key is down. That is no change of focus for
// the user, and the pages must not see one: a page that reloads its data on focus would do so
// on every take while its window is in front.
TEST(GtkShell, AGlobalShortcutLeavesThePagesFocusAlone) {
  SORV_REQUIRE_DESKTOP();
  TempDir dir;
  const auto report = dir / "seen";
  EXPECT_EXIT(
      {
        std::mutex mutex;
        std::vector<std::string> seen;
        const auto wait_for = [&](const std::string& entry) {
          for (int i = 0; i < 1500; ++i) {
            {
              std::lock_guard lock(mutex);
              if (std::find(seen.begin(), seen.end(), entry) != seen.end()) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          std::_Exit(3);
        };
        // What the pages reported so far, as "label:type;..."; forgotten here.
        const auto take_seen = [&] {
          std::lock_guard lock(mutex);
          std::string text;
          for (const auto& entry : seen) text += entry + ";";
          seen.clear();
          return text;
        };
        const auto activate = [](const std::string& title) {
          const std::string command = "xdotool search --onlyvisible --name '^" + title +
                                      "$' windowactivate --sync >/dev/null 2>&1";
          if (std::system(command.c_str()) != 0) std::_Exit(4);
        };
        run_focus_shell(mutex, seen, [&] {
          activate("Focus test main");
          wait_for("main:focus");
          take_seen();
          // The shortcut, bound as the hotkeys bind theirs, then pressed and released.
          auto shortcuts = make_x11_global_shortcuts();
          if (!shortcuts) std::_Exit(5);
          std::atomic<int> presses = 0;
          const auto f8 = parse_facility_shortcut("F8");
          if (!f8 || !(*shortcuts)->register_shortcut(*f8, [&](bool down) { presses += down; }))
            std::_Exit(6);
          if (std::system("xdotool key F8") != 0) std::_Exit(7);
          for (int i = 0; i < 1500 && presses == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          if (presses == 0) std::_Exit(8);
          // Then a real change of focus, whose events come after any the shortcut caused.
          activate("Focus test other");
          wait_for("other:focus");
          const std::string after_shortcut = take_seen();
          // A change of focus made during a grab: the other window activated while the
          // shortcut is held down.
          activate("Focus test main");
          wait_for("main:focus");
          take_seen();
          if (std::system("xdotool keydown F8") != 0) std::_Exit(9);
          activate("Focus test other");
          if (std::system("xdotool keyup F8") != 0) std::_Exit(10);
          wait_for("other:focus");
          sorv_test::write_file(report, after_shortcut + "|" + take_seen());
          std::_Exit(0);
        });
      },
      ::testing::ExitedWithCode(0), "");
  const std::string seen = sorv_test::read_file(report);
  const std::string after_shortcut = seen.substr(0, seen.find('|'));
  const std::string after_switch = seen.substr(seen.find('|') + 1);
  // Through the shortcut the main window's page saw no change: its first blur came when the
  // other window took the focus, and no focus after it. (A page may hear of one focus twice,
  // the second after the test moved on.)
  const auto blur = after_shortcut.find("main:blur;");
  ASSERT_NE(blur, std::string::npos) << seen;
  EXPECT_EQ(after_shortcut.find("main:focus;", blur), std::string::npos) << seen;
  EXPECT_EQ(after_shortcut.find("main:blur;", blur + 1), std::string::npos) << seen;
  // The change of focus during the grab reached both pages.
  EXPECT_NE(after_switch.find("main:blur;"), std::string::npos) << seen;
  EXPECT_LT(after_switch.find("main:blur;"), after_switch.find("other:focus;")) << seen;
}

// A page that does what fills a console: a script that is not there, an image the policy
// refuses, a console call of its own, a request the server answers without allowing the
// page's origin, one to a port where nothing listens, a promise rejected with nobody to catch
// it and an uncaught exception. {0}: the server's address, {1}: the closed port's.
constexpr const char* kConsolePage = R"(<!doctype html><html><body>
<script src="/missing.js"></script>
<script>
const img = new Image();
img.src = '{0}/refused.png';
document.body.appendChild(img);
console.log('probe-console-call');
fetch('{0}/cross-origin').catch(() => {{}});
fetch('{1}/unreachable').catch(() => {{}});
Promise.reject(new Error('probe-rejected'));
setTimeout(() => {{ throw new Error('probe-uncaught'); }}, 0);
</script></body></html>)";

// The address of a loopback port where nothing listens (taken, then let go).
std::string closed_port_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    std::_Exit(5);
  }
  ::close(fd);
  return fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
}

// Keeps every log line as "LEVEL TEXT" in a file, and ends the shell once each of `awaited`
// has been seen in some line.
class AwaitingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  AwaitingSink(std::filesystem::path file, std::vector<std::string> awaited)
      : out_(file), awaited_(std::move(awaited)) {}
  std::shared_ptr<AppShell> shell;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string text(msg.payload.data(), msg.payload.size());
    out_ << spdlog::level::to_string_view(msg.level).data() << ' ' << text << std::endl;
    std::erase_if(awaited_,
                  [&](const std::string& a) { return text.find(a) != std::string::npos; });
    // From another thread: the loop may be the one logging, inside this sink's lock.
    if (awaited_.empty() && shell && !ending_) {
      ending_ = true;
      std::thread([shell = shell] { shell->request_exit(0); }).detach();
    }
  }
  void flush_() override { out_.flush(); }

 private:
  std::ofstream out_;
  std::vector<std::string> awaited_;
  bool ending_ = false;
};

// Runs the shell over the console page with our module from the build's folder; the log goes
// to `log`, standard output (which the web process shares) to `stdout_file`.
void run_console_shell(const std::filesystem::path& log, const std::filesystem::path& stdout_file) {
  const int out = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) std::_Exit(2);
  sorv_test::StandInServer server;  // answers without allowing the page's origin
  server.on("GET", "/cross-origin", sorv_test::Reply::text(200, "not for you"));
  const std::string page = fmt::format(kConsolePage, server.url(), closed_port_url());
  auto sink = std::make_shared<AwaitingSink>(
      log,
      std::vector<std::string>{"missing.js", "refused.png", "probe-console-call", "/cross-origin",
                               "/unreachable", "probe-rejected", "probe-uncaught"});
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("sorv_lib", sink));
  spdlog::set_level(spdlog::level::debug);
  auto config = test_config([](AppShell&, const std::string&, const std::string&,
                               const nlohmann::json&, PageReply reply) { reply(true, "null"); });
  config.windows.resize(1);  // the main window alone
  config.web_process_module_folder =
      std::filesystem::path(sorv_test::binary_path()).parent_path() / "sorvanel-web-extensions";
  config.assets = [page](const std::string& path) -> std::optional<PageAsset> {
    if (path != "/index.html") return std::nullopt;
    return PageAsset{page,
                     "text/html",
                     {{"Content-Security-Policy",
                       "default-src 'self' 'unsafe-inline'; img-src 'none'; "
                       "connect-src ipc: http://127.0.0.1:*"}}};
  };
  auto shell = build_desktop_shell(std::move(config));
  if (!shell) std::_Exit(3);
  sink->shell = *shell;
  // Only a shell whose messages never come hangs here.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    std::_Exit(4);
  }).detach();
  (*shell)->run_loop();
}

// The lines of `log` (as "LEVEL TEXT") that name the page and hold `text`.
std::vector<std::string> page_lines(const std::string& log, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" page main: ") != std::string::npos && line.find(text) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// The page's console reaches the log through our module, none of it the terminal: an uncaught
// exception, an unhandled rejection and a refusal of the content-security policy at warning;
// the failed loads and the page's own console call at debug.
TEST(GtkShell, ThePagesConsoleGoesToTheLogAtItsLevels) {
  SORV_REQUIRE_DESKTOP();
  TempDir dir;
  const auto log = dir / "log";
  const auto out = dir / "stdout";
  EXPECT_EXIT(run_console_shell(log, out), ::testing::ExitedWithCode(0), "");
  const std::string text = sorv_test::read_file(log);
  struct Case {
    const char* text;
    const char* level;
  };
  for (const Case& c : {Case{"probe-uncaught", "warning"}, Case{"probe-rejected", "warning"},
                        Case{"refused.png", "warning"}, Case{"probe-console-call", "debug"},
                        Case{"/cross-origin", "debug"}, Case{"/unreachable", "debug"},
                        Case{"missing.js", "debug"}}) {
    const auto lines = page_lines(text, c.text);
    ASSERT_FALSE(lines.empty()) << c.text << "\n" << text;
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with(c.level)) << line;
  }
  const std::string printed = sorv_test::read_file(out);
  EXPECT_EQ(printed.find("CONSOLE"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("probe-"), std::string::npos) << printed;
}

TEST(GtkShell, TrayQuitRunsTheExitEventsAndEndsWithZero) {
  SORV_REQUIRE_DESKTOP();
  TempDir dir;
  const auto marker = dir / "events";
  EXPECT_EXIT(
      {
        auto config =
            test_config([](AppShell&, const std::string&, const std::string&, const nlohmann::json&,
                           PageReply reply) { reply(true, "null"); });
        config.on_run_event = [&](AppShell&, RunEvent e) {
          std::string text = sorv_test::read_file(marker);
          text += e == RunEvent::ExitRequested ? "requested;" : "exit;";
          sorv_test::write_file(marker, text);
        };
        config.on_setup = [](AppShell& shell) -> Result<void> {
          if (auto tray = create_tray(shell); !tray) return tray;
          if (!shell.window_exists("main") || !shell.window_exists("sorv-bar")) std::_Exit(6);
          shell.activate_tray_item("main", "quit");
          return {};
        };
        auto shell = build_desktop_shell(std::move(config));
        if (!shell) std::_Exit(2);
        (*shell)->run_loop();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(sorv_test::read_file(marker), "requested;exit;");
}

// Presses Escape on the first visible window whose title contains `title`, once it shows.
std::thread close_with_escape(std::string title) {
  return std::thread([title] {
    const std::string command = "id=$(xdotool search --onlyvisible --name '" + title +
                                "' | head -n1); [ -n \"$id\" ] && xdotool windowactivate --sync "
                                "$id key --clearmodifiers Escape >/dev/null 2>&1";
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (std::system(command.c_str()) == 0) return;
    }
  });
}

// GTK is set up only in child processes: a process that forks after using it loses its
// display connection.
void run_dialog_on_the_main_thread() {
  auto answer =
      show_system_dialog({"Sorvanel — WebKitGTK required", "text", DialogButtons::YesNoCancel});
  std::_Exit(answer == DialogAnswer::Cancel ? 0 : 3);
}

TEST(GtkShell, MessageDialogShowsTheTextWithItsButtons) {
  SORV_REQUIRE_DESKTOP();
  // The dialog blocks; a helper thread presses Escape through xdotool once it is mapped.
  std::thread closer = close_with_escape("WebKitGTK required");
  EXPECT_EXIT(run_dialog_on_the_main_thread(), ::testing::ExitedWithCode(0), "");
  closer.join();
}

// Calls made from another thread before the loop runs give up after the shell's loop wait,
// and their work is dropped (it does not run once the loop starts); while the loop runs, they
// are answered.
void run_calls_before_and_during_the_loop() {
  using namespace std::chrono_literals;
  auto config = test_config([](AppShell&, const std::string&, const std::string&,
                               const nlohmann::json&, PageReply reply) { reply(true, "null"); });
  config.loop_wait = 200ms;
  config.on_setup = [](AppShell& shell) -> Result<void> {
    if (shell.set_tray_menu("late", {})) std::_Exit(5);  // the dropped work never ran
    std::thread([&shell] {
      if (!shell.window_exists("main")) std::_Exit(6);
      if (!shell.show_window("sorv-bar")) std::_Exit(7);
      shell.request_exit(0);
    }).detach();
    return {};
  };
  auto built = build_desktop_shell(std::move(config));
  if (!built) std::_Exit(2);
  auto shell = *built;
  std::thread early([&] {
    const auto begun = std::chrono::steady_clock::now();
    if (shell->window_exists("main")) std::_Exit(3);
    auto tray = shell->create_tray("late", {{"quit", "Quit"}}, nullptr);
    if (tray || tray.error().text() != "the event loop did not answer within 200 ms") {
      std::_Exit(4);
    }
    if (std::chrono::steady_clock::now() - begun > 5s) std::_Exit(8);
  });
  early.join();
  shell->run_loop();
}

TEST(GtkShell, CallsFromOtherThreadsWaitForTheLoopOnlyABoundedTime) {
  SORV_REQUIRE_DESKTOP();
  EXPECT_EXIT(run_calls_before_and_during_the_loop(), ::testing::ExitedWithCode(0), "");
}

// Windows made, placed, read and closed at run time from a runtime thread, as the bars are;
// the monitors as RandR lists them and the pointer as the X server reports it.
void run_windows_made_at_run_time() {
  auto config = test_config([](AppShell&, const std::string&, const std::string&,
                               const nlohmann::json&, PageReply reply) { reply(true, "null"); });
  config.on_setup = [](AppShell& shell) -> Result<void> {
    std::thread([&shell] {
      auto is = [](const auto& result, const auto& value) { return result && *result == value; };
      // A second bar as the program makes one: its own bar's window under another label.
      WindowSpec spec = bar_window_spec();
      spec.label = "sorv-bar-2";
      spec.page = "index.html";
      spec.title = "Shell test bar 2";
      if (!shell.create_window(spec)) std::_Exit(10);
      if (shell.create_window(spec)) std::_Exit(11);  // the label is taken
      if (shell.window_labels() != std::vector<std::string>{"main", "sorv-bar", "sorv-bar-2"}) {
        std::_Exit(12);
      }
      if (!is(shell.is_window_visible("sorv-bar-2"), false)) std::_Exit(13);
      if (!shell.set_outer_size("sorv-bar-2", {300, 90})) std::_Exit(14);
      if (!shell.set_outer_position("sorv-bar-2", {200, 600})) std::_Exit(15);
      if (!shell.show_window("sorv-bar-2")) std::_Exit(16);
      if (!shell.set_pointer_zone("sorv-bar-2", std::nullopt)) std::_Exit(17);
      if (!shell.set_focusable("sorv-bar-2", false)) std::_Exit(18);
      // The window manager places it: wait until the frame is where it was asked to be.
      bool placed = false;
      for (int i = 0; i < 100 && !placed; ++i) {
        placed = is(shell.outer_position("sorv-bar-2"), PhysicalPoint{200, 600}) &&
                 is(shell.outer_size("sorv-bar-2"), PhysicalSize{300, 90});
        if (!placed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!placed) {
        auto p = shell.outer_position("sorv-bar-2");
        auto z = shell.outer_size("sorv-bar-2");
        std::fprintf(stderr, "at %d,%d size %dx%d\n", p ? p->x : -1, p ? p->y : -1,
                     z ? z->width : -1, z ? z->height : -1);
        std::_Exit(19);
      }
      if (!is(shell.is_window_visible("sorv-bar-2"), true)) std::_Exit(20);
      if (!shell.native_window_id("sorv-bar-2").value_or(0)) std::_Exit(21);

      auto monitors = shell.monitors();
      if (!monitors || monitors->size() != 1) std::_Exit(22);
      const Monitor& m = monitors->front();
      if (m.x != 0 || m.y != 0 || m.width != 1280 || m.height != 800 || m.scale != 1.0 ||
          m.work_width != 1280 || m.work_height != 800) {
        std::_Exit(23);
      }
      if (shell.primary_monitor() != m || shell.window_monitor("sorv-bar-2") != m) std::_Exit(24);

      if (std::system("xdotool mousemove --sync 321 123") != 0) std::_Exit(25);
      if (!is(shell.pointer_position(), PhysicalPoint{321, 123})) std::_Exit(26);

      if (!shell.close_window("sorv-bar-2")) std::_Exit(27);
      if (shell.window_exists("sorv-bar-2") || shell.outer_size("sorv-bar-2")) std::_Exit(28);
      shell.request_exit(0);
    }).detach();
    return {};
  };
  auto built = build_desktop_shell(std::move(config));
  if (!built) std::_Exit(2);
  (*built)->run_loop();
}

TEST(GtkShell, WindowsMadePlacedAndClosedAtRunTime) {
  SORV_REQUIRE_DESKTOP();
  EXPECT_EXIT(run_windows_made_at_run_time(), ::testing::ExitedWithCode(0), "");
}

// The bars' frames, read together as the hover reads them: they follow every change made
// through the shell or behind its back (another client moving the window), and while nothing
// changes they come without the loop (here, a loop kept busy).
void run_bar_frames() {
  using namespace std::chrono_literals;
  auto config = test_config([](AppShell&, const std::string&, const std::string&,
                               const nlohmann::json&, PageReply reply) { reply(true, "null"); });
  config.loop_wait = 2s;
  config.on_setup = [](AppShell& shell) -> Result<void> {
    std::thread([&shell] {
      auto frame_of = [&shell](const std::string& label) -> std::optional<WindowFrame> {
        for (const auto& [l, frame] : shell.frames_of("sorv-bar")) {
          if (l == label && frame) return *frame;
        }
        return std::nullopt;
      };
      // Waits (up to 10 s) until the second bar's frame is `want`.
      auto settles_at = [&](const WindowFrame& want) {
        for (int i = 0; i < 200; ++i) {
          if (frame_of("sorv-bar-2") == want) return true;
          std::this_thread::sleep_for(50ms);
        }
        auto f = frame_of("sorv-bar-2").value_or(WindowFrame{});
        std::fprintf(stderr, "visible %d at %d,%d size %dx%d\n", f.visible, f.position.x,
                     f.position.y, f.size.width, f.size.height);
        return false;
      };
      WindowSpec spec = bar_window_spec();
      spec.label = "sorv-bar-2";
      spec.page = "index.html";
      spec.title = "Shell test bar 2";
      if (!shell.create_window(spec)) std::_Exit(10);
      auto listed = shell.frames_of("sorv-bar");
      if (listed.size() != 2 || listed[0].first != "sorv-bar" || listed[1].first != "sorv-bar-2") {
        std::_Exit(11);
      }
      if (frame_of("sorv-bar-2").value_or(WindowFrame{.visible = true}).visible) std::_Exit(12);

      if (!shell.set_outer_size("sorv-bar-2", {300, 90})) std::_Exit(13);
      if (!shell.set_outer_position("sorv-bar-2", {200, 600})) std::_Exit(13);
      if (!shell.show_window("sorv-bar-2")) std::_Exit(13);
      if (!settles_at({true, {200, 600}, {300, 90}})) std::_Exit(14);
      // Moved by another client, behind the shell's back.
      const auto xid = shell.native_window_id("sorv-bar-2");
      if (!xid || std::system(fmt::format("xdotool windowmove {} 400 500", *xid).c_str()) != 0) {
        std::_Exit(15);
      }
      if (!settles_at({true, {400, 500}, {300, 90}})) std::_Exit(16);
      if (!shell.set_outer_position("sorv-bar-2", {250, 550})) std::_Exit(17);
      if (!settles_at({true, {250, 550}, {300, 90}})) std::_Exit(18);
      // Hidden and shown again: told at once.
      if (!shell.hide_window("sorv-bar-2")) std::_Exit(19);
      if (frame_of("sorv-bar-2").value_or(WindowFrame{.visible = true}).visible) std::_Exit(20);
      if (!shell.show_window("sorv-bar-2")) std::_Exit(21);
      if (!frame_of("sorv-bar-2").value_or(WindowFrame{}).visible) std::_Exit(22);
      if (!settles_at({true, {250, 550}, {300, 90}})) std::_Exit(23);

      LabelledFrames seen;
      // Nothing changes while the loop is busy: the answer comes without it. (A change still
      // being told when the loop got busy needs the loop once: read again and try again.)
      bool without_loop = false;
      for (int i = 0; i < 20 && !without_loop; ++i) {
        std::promise<void> busy;
        std::promise<void> release;
        shell.run_on_loop([&busy, done = release.get_future().share()] {
          busy.set_value();
          done.wait();
        });
        busy.get_future().wait();
        seen = shell.frames_of("sorv-bar");
        without_loop = seen.size() == 2 && seen[0].second &&
                       seen[1].second == WindowFrame{true, {250, 550}, {300, 90}};
        release.set_value();
        (void)shell.frames_of("sorv-bar");  // read again, with the loop free
      }
      if (!without_loop) std::_Exit(26);

      if (!shell.close_window("sorv-bar-2")) std::_Exit(27);
      seen = shell.frames_of("sorv-bar");
      if (seen.size() != 1 || seen[0].first != "sorv-bar") std::_Exit(28);
      shell.request_exit(0);
    }).detach();
    return {};
  };
  auto built = build_desktop_shell(std::move(config));
  if (!built) std::_Exit(2);
  (*built)->run_loop();
}

TEST(GtkShell, TheBarsFramesFollowEveryChangeAndNeedNoLoopWhileNothingChanges) {
  SORV_REQUIRE_DESKTOP();
  EXPECT_EXIT(run_bar_frames(), ::testing::ExitedWithCode(0), "");
}

constexpr const char* kWorkerDialog = "Sorvanel worker dialog";

// A dialog asked for on another thread before the loop runs. With `loop_follows`, the main
// thread goes on into the loop, which shows it; without, the main thread stays busy (here,
// waiting for that very thread) and the text goes to standard error after the wait.
void run_dialog_from_a_worker(bool loop_follows) {
  using namespace std::chrono_literals;
  auto config = test_config([](AppShell&, const std::string&, const std::string&,
                               const nlohmann::json&, PageReply reply) { reply(true, "null"); });
  auto built = build_desktop_shell(std::move(config));
  if (!built) std::_Exit(2);
  auto shell = *built;
  const MessageDialog dialog{kWorkerDialog, "asked from a worker", DialogButtons::YesNoCancel};
  if (!loop_follows) {
    std::thread worker([&] {
      const auto answer = show_system_dialog(dialog, 200ms);
      std::_Exit(answer == DialogAnswer::Cancel ? 0 : 3);
    });
    worker.join();
    std::_Exit(4);
  }
  std::thread([shell, dialog] {
    const auto answer = show_system_dialog(dialog, 30s);
    shell->request_exit(answer == DialogAnswer::Cancel ? 0 : 3);
  }).detach();
  std::this_thread::sleep_for(300ms);  // asked well before the loop runs
  shell->run_loop();
}

TEST(GtkShell, DialogsAskedOnOtherThreadsAreShownByTheMainLoop) {
  SORV_REQUIRE_DESKTOP();
  std::thread closer = close_with_escape(kWorkerDialog);
  EXPECT_EXIT(run_dialog_from_a_worker(true), ::testing::ExitedWithCode(0), "");
  closer.join();
  // The main thread never gets to it: no GTK on the worker, the text goes to standard error.
  EXPECT_EXIT(run_dialog_from_a_worker(false), ::testing::ExitedWithCode(0),
              "Sorvanel worker dialog\n\nasked from a worker");
}

// A page whose text field holds the focus, as the sign-in page's e-mail field does, with its
// caret after the first letter. The caret is red, the only red on the page; each change of the
// field's text is sent as the command "value", and the field taking the focus back after losing
// it (the shell relighting its caret) as "relit".
constexpr const char* kFocusedFieldPage =
    R"(<!doctype html><html><body style="margin:0;background:#fff">
<input id="f" value="abc" autofocus style="position:absolute;left:20px;top:20px;width:300px;
height:40px;border:0;outline:none;padding:0 0 0 10px;font:24px sans-serif;color:#000;
background:#fff;caret-color:#f00"><script>
const f = document.getElementById('f');
f.focus();
f.setSelectionRange(1, 1);
const post = (cmd, args) => fetch('ipc://localhost/invoke',
  {method: 'POST', body: JSON.stringify({cmd, args, label: 'x'})});
f.addEventListener('input', () => post('value', {text: f.value}));
let blurred = false;
f.addEventListener('blur', () => { blurred = true; });
f.addEventListener('focus', () => { if (blurred) post('relit', {}); });
</script></body></html>)";

// The child processes of this one named `name` (a process's name is cut to 15 characters).
std::vector<int> children_named(const std::string& name) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == name) {
      found.push_back(std::stoi(pid));
    }
  }
  return found;
}

// How often the main thread of process `pid` has gone to sleep: each wake-up after it is one.
long voluntary_switches(int pid) {
  std::ifstream status(fmt::format("/proc/{}/task/{}/status", pid, pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// Whether the red caret shows in the field, read from the screen.
bool caret_lit(GtkWidget* view) {
  GtkWidget* top = gtk_widget_get_toplevel(view);
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(view, top, 20, 20, &x, &y)) return false;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(top), x, y, 300, 40);
  if (!shot) return false;
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  bool red = false;
  for (int row = 0; row < gdk_pixbuf_get_height(shot) && !red; ++row) {
    for (int col = 0; col < gdk_pixbuf_get_width(shot) && !red; ++col) {
      const guchar* p = pixels + row * stride + col * channels;
      red = p[0] > 200 && p[1] < 60 && p[2] < 60;
    }
  }
  g_object_unref(shot);
  return red;
}

// How the desktop sets the caret in one case of the test below.
struct CaretDesktop {
  const char* name;
  gboolean blinks;
  int timeout_s;
};

// Watches the page of kFocusedFieldPage until its caret has settled: lit, and the web process
// asleep over the last two seconds (a caret that still blinks, or a web process that draws
// every display frame, wakes it far more often); on a desktop that blinks, the shell has
// relit it when it stopped blinking. Then a key press types into the field where
// its caret was; on a desktop that blinks, the caret blinks again (it is seen dark); and it
// settles once more.
void run_caret_settles(const CaretDesktop& desktop) {
  using Clock = std::chrono::steady_clock;
  if (!gtk_init_check(nullptr, nullptr)) std::_Exit(2);
  g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", desktop.blinks,
               "gtk-cursor-blink-timeout", desktop.timeout_s, nullptr);
  auto text = std::make_shared<std::string>();
  auto relit = std::make_shared<int>(0);
  auto config = test_config([text, relit](AppShell&, const std::string&, const std::string& cmd,
                                          const nlohmann::json& args, PageReply reply) {
    if (cmd == "value") *text = args.value("text", "");
    if (cmd == "relit") ++*relit;
    reply(true, "null");
  });
  config.assets = [](const std::string& path) -> std::optional<PageAsset> {
    if (path != "/index.html") return std::nullopt;
    return PageAsset{kFocusedFieldPage, "text/html", {}};
  };
  auto built = build_desktop_shell(std::move(config));
  if (!built) std::_Exit(3);
  struct Watch {
    std::shared_ptr<AppShell> shell;
    std::shared_ptr<std::string> text;  // the field's text as the page last sent it
    std::shared_ptr<int> relit;         // times the page saw its field relit
    bool blinks;
    int step = 0;  // 0: settling, 1: key pressed, waiting for a dark caret, 2: settling again
    Clock::time_point step_start = Clock::now();
    std::deque<std::pair<Clock::time_point, long>> wakes;  // the web process, last 2 s
  } watch{*built, text, relit, desktop.blinks != FALSE};
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        using namespace std::chrono_literals;
        auto* w = static_cast<Watch*>(data);
        const auto now = Clock::now();
        if (now - w->step_start > 30s) std::_Exit(10 + w->step);
        GtkWidget* main = nullptr;
        GList* windows = gtk_window_list_toplevels();
        for (GList* l = windows; l; l = l->next) {
          const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
          if (title && std::string(title) == "Shell test") main = GTK_WIDGET(l->data);
        }
        g_list_free(windows);
        const auto web = children_named("WebKitWebProces");
        if (!main || !gtk_widget_get_window(main) || web.size() != 1) return G_SOURCE_CONTINUE;
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(main));
        const bool lit = caret_lit(view);
        w->wakes.emplace_back(now, voluntary_switches(web.front()));
        while (now - w->wakes.front().first > 2s) w->wakes.pop_front();
        const bool watched_2s = now - w->step_start > 2s;
        const bool asleep = watched_2s && w->wakes.back().second - w->wakes.front().second < 20;
        if (w->step == 1) {
          if (!lit || !w->blinks) {
            w->step = 2;
            w->step_start = now;
            w->wakes.clear();
          }
        } else if (w->step == 2) {
          if (lit && asleep && *w->text == "axbc") {
            w->shell->request_exit(0);
            return G_SOURCE_REMOVE;
          }
        } else if (lit && asleep && (!w->blinks || *w->relit > 0)) {
          GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
          key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(main)));
          key->key.keyval = GDK_KEY_x;
          key->key.time = GDK_CURRENT_TIME;
          gdk_event_set_device(
              key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
          gtk_main_do_event(key);
          gdk_event_free(key);
          w->step = 1;
          w->step_start = now;
        }
        return G_SOURCE_CONTINUE;
      },
      &watch);
  watch.shell->run_loop();
}

TEST(GtkShell, AFocusedFieldsCaretSettlesLitAndTheWebProcessSleeps) {
  SORV_REQUIRE_DESKTOP();
  const CaretDesktop desktops[] = {
      {.name = "blinks, stops after 1 s", .blinks = TRUE, .timeout_s = 1},
      {.name = "never blinks", .blinks = FALSE, .timeout_s = 10},
  };
  for (const auto& desktop : desktops) {
    SCOPED_TRACE(desktop.name);
    EXPECT_EXIT(run_caret_settles(desktop), ::testing::ExitedWithCode(0), "");
  }
}
}  // namespace
}  // namespace sorv_lib::platform
