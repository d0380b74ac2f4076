/*
 * Tests two checks on the pages' memory setup: check_extension_folder, which rules a module folder
 * Usable, Missing or Unsafe from the type, owner and mode of the folder and of every entry in it,
 * and TrimSchedule, which decides when a memory trim is due from page changes, take states and a
 * quiet time. Each folder case is built by its own callback inside a fresh temporary folder and
 * then checked against the user it names. Each schedule case is a list of timed steps, and due()
 * is compared after every step.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/desktop/page_memory.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using sorv_lib::platform::check_extension_folder;
using sorv_lib::platform::ExtensionFolderState;
using sorv_lib::platform::MonoTime;
using sorv_lib::platform::TrimSchedule;
namespace fs = std::filesystem;

namespace {

// The module name the check is asked for; reasons about a missing module contain it.
constexpr const char* kModule = "page-memory.so";
// Owner given to files only in the cases that need root; reasons name it as "user 4242".
constexpr uid_t kOtherUser = 4242;

void make_file(const fs::path& path, mode_t mode) {
  sorv_test::write_file(path,
                        "\x7f"
                        "ELF");
  // chmod sets the exact mode after writing, so the umask cannot change what the case tests.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}
void make_folder(const fs::path& path, mode_t mode) {
  // Also used for the folder under test itself, which does not exist before its case's callback
  // runs.
  fs::create_directory(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}
void own(const fs::path& path, uid_t user) {
  // lchown changes a link itself rather than its target; -1 keeps the group. It fails unless the
  // test runs as root.
  ASSERT_EQ(::lchown(path.c_str(), user, -1), 0);
}

// A folder the build makes: the module alone, read-only for group and others.
void built(const fs::path& folder) {
  // Mode 0755 with module 0755 is the baseline that the Unsafe cases widen by one bit.
  make_folder(folder, 0755);
  make_file(folder / kModule, 0755);
}

struct FolderCase {
  const char* name;
  // Receives the folder path, not yet created, and the scratch folder, where links point to things
  // outside the checked folder.
  std::function<void(const fs::path& folder, const fs::path& scratch)> make;
  ExtensionFolderState state;
  // Matched with find, so an empty reason matches any text.
  const char* reason;       // a part of the reason; empty when there is none
  bool needs_root = false;  // hands files to another user
  // The user the check runs for; defaulted to the effective user, and replaced only by the last
  // case.
  uid_t user = ::geteuid();
};

TEST(PageMemoryTest, LoadsModulesOnlyFromAFolderNobodyElseCanWrite) {
  using enum ExtensionFolderState;
  // Cases handing files to kOtherUser are skipped unless this is true.
  const bool root = ::geteuid() == 0;
  const FolderCase cases[] = {
      {"the build's folder", [](auto& f, auto&) { built(f); }, Usable, ""},
      {"read-only folder and module",
       [](auto& f, auto&) {
         // Read-only for the owner too is still Usable: only writing by others makes a folder
         // Unsafe.
         make_folder(f, 0500);
         make_file(f / kModule, 0400);
       },
       Usable, ""},
      {"no folder", [](auto&, auto&) {}, Missing, "there is no"},
      {"a folder without the module", [](auto& f, auto&) { make_folder(f, 0755); }, Missing,
       kModule},
      {"a folder the group may write",
       [](auto& f, auto&) {
         // built() sets 0755 first; this chmod widens the folder to 0775, whose group write bit
         // alone makes it Unsafe.
         built(f);
         ::chmod(f.c_str(), 0775);
       },
       Unsafe, "may be written by others (mode 775)"},
      {"a folder everyone may write, sticky like /tmp",
       [](auto& f, auto&) {
         // The sticky bit of 01777 does not save a folder everyone may write.
         built(f);
         ::chmod(f.c_str(), 01777);
       },
       Unsafe, "may be written by others"},
      {"a module the group may write",
       [](auto& f, auto&) {
         built(f);
         ::chmod((f / kModule).c_str(), 0775);
       },
       Unsafe, "may be written by others (mode 775)"},
      {"a module everyone may write",
       [](auto& f, auto&) {
         // 0646 leaves the group out but lets others write, which is enough.
         built(f);
         ::chmod((f / kModule).c_str(), 0646);
       },
       Unsafe, "may be written by others"},
      // WebKit loads every module of the folder, not only ours.
      {"another module beside ours that others may write",
       [](auto& f, auto&) {
         built(f);
         // The reason names the offending file, so a module other than kModule is checked as well.
         make_file(f / "other.so", 0666);
       },
       Unsafe, "other.so may be written by others"},
      {"the module is a link to a safe file",
       [](auto& f, auto& scratch) {
         make_folder(f, 0755);
         make_file(scratch / "real.so", 0755);
         // A link is refused although its target would pass: the check does not follow it.
         fs::create_symlink(scratch / "real.so", f / kModule);
       },
       Unsafe, "is not a plain file"},
      {"the folder is a link to a safe folder",
       [](auto& f, auto& scratch) {
         built(scratch / "real");
         // Same for the folder: a link to a good folder is Unsafe.
         fs::create_directory_symlink(scratch / "real", f);
       },
       Unsafe, "is not a folder"},
      {"the folder is a file", [](auto& f, auto&) { make_file(f, 0755); }, Unsafe,
       "is not a folder"},
      {"a folder inside the folder",
       [](auto& f, auto&) {
         built(f);
         // Any entry that is not a plain file, a subfolder included, makes the folder Unsafe.
         make_folder(f / "more", 0755);
       },
       Unsafe, "is not a plain file"},
      {"a folder of another user",
       [](auto& f, auto&) {
         built(f);
         own(f, kOtherUser);
       },
       Unsafe, "belongs to user 4242", true},
      {"a module of another user",
       [](auto& f, auto&) {
         built(f);
         own(f / kModule, kOtherUser);
       },
       Unsafe, "belongs to user 4242", true},
      {"the user's folder with root's module",
       [](auto& f, auto&) {
         built(f);
         own(f, kOtherUser);
         // A module of root inside the user's own folder is Usable for that user (kOtherUser
         // here), unlike a module of another ordinary user.
         own(f / kModule, 0);
       },
       Usable, "", true, kOtherUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    // A fresh scratch folder per case, so no case sees files of another.
    sorv_test::TempDir scratch;
    const fs::path folder = scratch / "extensions";
    c.make(folder, scratch.path());
    const auto check = check_extension_folder(folder, kModule, c.user);
    EXPECT_EQ(check.state, c.state) << check.reason;
    // Streaming check.reason shows the actual text when state or reason is wrong.
    EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
    if (c.state == Usable) {
      // A Usable folder carries no reason at all.
      EXPECT_EQ(check.reason, "");
    }
  }
}

// A step of the pages' life, at a time from the start, and when the trim is due after it.
struct Step {
  std::chrono::milliseconds at;
  // State calls take_state, Change calls pages_changed, Timer calls fire.
  enum { State, Change, Timer } kind;
  const char* state = "";  // for State
  // Expected due time as an offset from the start after this step; nullopt when nothing is due.
  std::optional<std::chrono::milliseconds> due = std::nullopt;
  // Non-Timer steps leave fired false, so they must leave this false too.
  bool fires = false;  // for Timer: the trim is sent
};

TEST(PageMemoryTest, TrimsOnceAfterTheQuietTimeAndNeverWhileATakeRuns) {
  constexpr auto quiet = 5s;
  // Worked example from "start-up": a change at 0s makes the trim due at 5s, a change at 2s moves
  // it to 7s, a timer at 6s sends nothing and keeps 7s, the timer at 7s sends it and clears due,
  // and one at 20s finds nothing. In the take case, recording and transcribing clear due and
  // changes meanwhile set none; idle at 10s makes it due at 15s, and a change at 11s moves it to
  // 16s.
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"nothing changed: nothing is due", {{0s, Step::Timer, "", std::nullopt, false}}},
      {"start-up: due after the last command, once",
       {{0s, Step::Change, "", 5s},
        {2s, Step::Change, "", 7s},
        {6s, Step::Timer, "", 7s, false},
        {7s, Step::Timer, "", std::nullopt, true},
        {20s, Step::Timer, "", std::nullopt, false}}},
      {"a take: nothing while it records or transcribes, then due after its end",
       {{0s, Step::Change, "", 5s},
        {1s, Step::State, "recording", std::nullopt},
        {2s, Step::Change, "", std::nullopt},
        {6s, Step::Timer, "", std::nullopt, false},
        {7s, Step::State, "transcribing", std::nullopt},
        {9s, Step::Change, "", std::nullopt},
        {10s, Step::State, "idle", 15s},
        {11s, Step::Change, "", 16s},
        {16s, Step::Timer, "", std::nullopt, true}}},
      {"a take starting at the very moment the trim was due: no trim",
       {{0s, Step::State, "idle", 5s},
        {5s, Step::State, "recording", std::nullopt},
        {5s, Step::Timer, "", std::nullopt, false}}},
      {"changes after a trim make it due again",
       {{0s, Step::Change, "", 5s},
        {5s, Step::Timer, "", std::nullopt, true},
        {60s, Step::Change, "", 65s},
        {65s, Step::Timer, "", std::nullopt, true}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    // A new schedule per case, so earlier trims do not carry over.
    TrimSchedule schedule(quiet);
    // A value-initialized clock point; every step time is an offset from it, and due() is compared
    // as the same offset.
    const MonoTime start{};
    for (const auto& s : steps) {
      SCOPED_TRACE(s.at.count());
      const MonoTime now = start + s.at;
      bool fired = false;
      switch (s.kind) {
        case Step::State:
          schedule.take_state(s.state, now);
          break;
        case Step::Change:
          schedule.pages_changed(now);
          break;
        case Step::Timer:
          fired = schedule.fire(now);
          break;
      }
      EXPECT_EQ(fired, s.fires);
      const auto due = schedule.due();
      EXPECT_EQ(due.has_value(), s.due.has_value());
      if (due && s.due) {
        EXPECT_EQ(*due - start, *s.due);
      }
    }
  }
}

}  // namespace
