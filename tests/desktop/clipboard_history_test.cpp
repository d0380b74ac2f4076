// A dictation on the clipboard against the clipboard managers Debian 12 ships. What we offer
// carries the markers that ask clipboard histories to keep it out; CopyQ honours them, the
// others record it anyway (the README lists them). Each manager runs alone in the session and
// its history is read the way it keeps it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clipboard_host.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/test_support.h"

using namespace sorv_lib;
using namespace std::chrono_literals;
using sorv_test::ChildProcess;
using sorv_test::eventually;
using sorv_test::run_command;
using sorv_test::shell_quote;

namespace {

// Reports whether the watched program asked for our text.
class RenderSeen final : public platform::ClipboardEvents {
 public:
  void on_render(platform::Selection) override { seen = true; }
  void on_ownership_lost(platform::Selection) override {}
  void on_timer() override {}
  std::atomic<bool> seen{false};
};

std::filesystem::path xdg(const char* name) {
  const char* dir = std::getenv(name);
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

// The files' bytes one after another (a missing file adds nothing).
std::string files_text(const std::vector<std::filesystem::path>& files) {
  std::string all;
  for (const auto& file : files) {
    if (std::filesystem::exists(file)) all += sorv_test::read_file(file);
  }
  return all;
}

void copy_with_xclip(const std::string& text) {
  sorv_test::TempDir dir;
  sorv_test::write_file(dir / "text", text);
  ASSERT_EQ(run_command("xclip -selection clipboard -i " + shell_quote((dir / "text").string()) +
                        " >/dev/null 2>&1")
                .exit_code,
            0);
}

struct Manager {
  const char* name;
  std::vector<std::string> start;
  // Everything the manager has recorded, as text it contains.
  std::function<std::string()> history;
  // The manager writes its history only when it ends: it is read after it stops, once it has
  // asked for our text.
  bool written_at_exit = false;
  // It honours the markers (and says so in its log): our text never reaches its history.
  bool keeps_it_out = false;
};

std::string copyq_history() {
  return run_command(
             "copyq eval 'var s = \"\"; for (var i = 0; i < size(); ++i) s += str(read(i)) + "
             "\"|\"; s' 2>/dev/null")
      .output;
}

// Asked only once the daemon started here holds its bus name: the client would otherwise
// start another one through the bus.
std::string gpaste_history() {
  const auto owned = run_command(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.gnome.GPaste 2>/dev/null");
  if (owned.output.find("boolean true") == std::string::npos) return "";
  return run_command("gpaste-client history 2>/dev/null").output;
}

const std::filesystem::path& copyq_log() {
  static const std::filesystem::path log = xdg("XDG_CACHE_HOME") / "copyq-test.log";
  return log;
}

std::vector<Manager> debian_managers() {
  return {
      Manager{.name = "CopyQ",
              .start = {"env", "COPYQ_LOG_LEVEL=DEBUG", "COPYQ_LOG_FILE=" + copyq_log().string(),
                        "copyq"},
              .history = copyq_history,
              .keeps_it_out = true},
      Manager{.name = "GPaste",
              .start = {"/usr/libexec/gpaste/gpaste-daemon"},
              .history = gpaste_history},
      Manager{.name = "Parcellite",
              .start = {"parcellite", "-n"},
              .history = [] { return files_text({xdg("XDG_DATA_HOME") / "parcellite/history"}); }},
      // Debian 12's "clipit" command starts Diodon in its place.
      Manager{.name = "Diodon",
              .start = {"diodon"},
              .history =
                  [] {
                    const auto db = xdg("XDG_DATA_HOME") / "zeitgeist/activity.sqlite";
                    return files_text({db, db.string() + "-wal"});
                  }},
      Manager{
          .name = "xfce4-clipman",
          .start = {"xfce4-clipman"},
          .history = [] { return files_text({xdg("XDG_CACHE_HOME") / "xfce4/clipman/textsrc"}); },
          .written_at_exit = true},
  };
}

// The first window of the program whose class is `klass`; 0 when none shows.
platform::WindowId window_of_class(const std::string& klass) {
  const auto found = run_command("xdotool search --class " + klass + " 2>/dev/null | head -n1");
  return found.output.empty() ? 0 : std::stoull(found.output);
}

TEST(ClipboardHistoryDesktopTest, DictationsAndTheManagersDebianShips) {
  SORV_REQUIRE_DESKTOP();
  int round = 0;
  for (const Manager& m : debian_managers()) {
    SCOPED_TRACE(m.name);
    ++round;
    auto manager = std::make_unique<ChildProcess>(m.start);
    ASSERT_TRUE(manager->started());
    // Watching: the user's own copy reaches its history (each try copies a new text, since
    // a manager that starts after a copy takes what it finds as already seen).
    const std::string users = "copied by the user in round " + std::to_string(round);
    if (!m.written_at_exit) {
      int tries = 0;
      ASSERT_TRUE(eventually(
          [&] {
            copy_with_xclip(users + ", try " + std::to_string(++tries));
            return eventually([&] { return m.history().find(users) != std::string::npos; }, 1s);
          },
          30s));
    } else {
      ASSERT_TRUE(eventually([&] { return window_of_class(m.name) != 0; }, 30s));
    }

    RenderSeen events;
    auto host = platform::make_x11_clipboard_host();
    ASSERT_TRUE(host->start(&events, 2s));
    const std::string dictated = "dictated in round " + std::to_string(round);
    const platform::WindowId watch = m.written_at_exit ? window_of_class(m.name) : 0;
    ASSERT_TRUE(host->own(platform::Selection::Clipboard, dictated, watch));

    if (m.keeps_it_out) {
      // It saw our offer and set it aside; the next copy is recorded and ours is not.
      EXPECT_TRUE(eventually(
          [&] {
            return files_text({copyq_log()}).find("onHiddenClipboardChanged") != std::string::npos;
          },
          15s));
      const std::string later = "copied after the dictation in round " + std::to_string(round);
      copy_with_xclip(later);
      EXPECT_TRUE(eventually([&] { return m.history().find(later) != std::string::npos; }, 15s));
      EXPECT_EQ(m.history().find(dictated), std::string::npos) << m.history();
    } else if (m.written_at_exit) {
      // Until it asks for our text: one that is still starting misses an offer, so each try
      // offers anew.
      int tries = 0;
      EXPECT_TRUE(eventually(
          [&] {
            if (!host->own(platform::Selection::Clipboard,
                           dictated + ", try " + std::to_string(++tries), watch)) {
              return false;
            }
            return eventually([&] { return events.seen.load(); }, 1s);
          },
          30s));
      manager->stop();
      EXPECT_NE(m.history().find(dictated), std::string::npos) << m.history();
    } else {
      EXPECT_TRUE(eventually([&] { return m.history().find(dictated) != std::string::npos; }, 15s))
          << m.history();
    }
    host->stop();
    manager->stop();
  }
}

}  // namespace
