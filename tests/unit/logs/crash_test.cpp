/*
 * Exercises the crash record: a one-line JSON file under the XDG data folder that
 * write_crash_record and the panic hook fill with time, version, phase, location and message, that
 * read_last_crash returns on a later start, and that ack_last_crash deletes or counts. The phase
 * comes from the RUNNING and SHUTDOWN globals at the moment of failure. The hook asks the fatal
 * dialog through the presenter given to set_fatal_dialog_presenter while starting, but not once
 * running. Tests that crash run inside EXPECT_DEATH, so they pass results back to the parent
 * through files in the temporary folder. The write-fault test drives the overloads that take a
 * file system and a path, and the dialog tests check which text show_fatal_startup_dialog picks.
 */
#include "logs/crash.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ground/phase.h"
#include "ground/runtime.h"
#include "logs/logging.h"
#include "platform/memory/faulty_file_system.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/write_faults.h"

namespace sorv_lib {
namespace {

using sorv_test::read_file;
using sorv_test::TempDir;
using sorv_test::write_file;

// Points the data folder at a temporary one for the test.
class CrashRecordTest : public ::testing::Test {
 protected:
  // Runs before each test: the record path is built from the same temporary folder the environment
  // variable now names, so both agree with where the code under test writes.
  void SetUp() override {
    setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    record_ = tmp_.path() / "app.sorv.dictation" / "last-crash.json";
  }
  // Process-wide state is put back after every test so a presenter, the shown-once flag or a phase
  // set in-process cannot reach the next test; death-test bodies run in a child process and leave
  // the parent's copies untouched anyway.
  void TearDown() override {
    set_fatal_dialog_presenter(nullptr, nullptr);
    FATAL_DIALOG_SHOWN = false;
    RUNNING = false;
    SHUTDOWN = false;
  }
  // The record's keys in file order and its phase, as Python's json module reads them.
  std::string python_view() const {
    // Python runs as a second, independent JSON reader, so key order and the phase are checked by
    // something other than the library the code under test uses.
    const std::string command =
        "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "print(\",\".join(d.keys()) + \" \" + d[\"phase\"])' " +
        record_.string();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    // If the command cannot start, the empty result makes the caller's equality check fail instead
    // of crashing the test.
    if (!pipe) return "";
    char buf[512] = {0};
    // fgets reads at most 511 bytes per call, so longer output arrives in pieces that are joined
    // here.
    std::string out;
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
    return out;
  }

  TempDir tmp_;
  std::filesystem::path record_;
};

// The limit counts bytes of output.
TEST(JsonEscapeTruncate, CutsAtTheLimitWithoutSplittingCharacters) {
  EXPECT_EQ(json_escape_truncate(std::string(900, 'a'), 800), std::string(800, 'a'));
  // "é" is two bytes; its second byte would be byte 800.
  std::string text = std::string(799, 'a') + "é" + "z";
  // Nothing after a character that does not fit is kept either, so the trailing z is lost with it.
  EXPECT_EQ(json_escape_truncate(text, 800), std::string(799, 'a'));
  // A single two-byte character under a one-byte limit leaves nothing.
  EXPECT_EQ(json_escape_truncate("é", 1), "");
  EXPECT_EQ(json_escape_truncate("short", 800), "short");
}

TEST(JsonEscapeTruncate, EscapesQuotesBackslashesAndControlCharacters) {
  // Quotes, backslashes, tab, newline and carriage return get their JSON escapes, the bell byte
  // becomes a plain space, and DEL passes through unchanged.
  EXPECT_EQ(json_escape_truncate("a\"b\\c\td\ae\nf\rg\x7fh", 800),
            "a\\\"b\\\\c\\td e\\nf\\rg\x7fh");
  EXPECT_EQ(json_escape_truncate("ü→日本", 800), "ü→日本");
  // A byte that cannot start a UTF-8 character becomes U+FFFD.
  EXPECT_EQ(json_escape_truncate("bad \xff byte", 800), "bad \uFFFD byte");
}

TEST_F(CrashRecordTest, RecordIsOneCompactLineWithKeysInOrder) {
  // Only the file and line of the location are kept: the column 7 has no key of its own.
  write_crash_record("boom \"quoted\"", CrashLocation{"src/app/startup.cpp", 42, 7}, "startup");
  const std::string text = read_file(record_);
  // One line means no newline anywhere, not even at the end.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // ordered_json keeps keys in file order, so the list below checks the order the writer used.
  auto value = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "version", "phase", "file", "line", "message"}));
  EXPECT_EQ(value["version"], "1.47.0");
  EXPECT_EQ(value["file"], "src/app/startup.cpp");
  EXPECT_EQ(value["line"], 42);
  EXPECT_EQ(value["message"], "boom \"quoted\"");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // at is whole Unix seconds; five seconds of slack covers a slow run.
  EXPECT_NEAR(value["at"].get<int64_t>(), now, 5);

  // The lead byte \xc3 starts a two-byte sequence that '(' cannot continue, so only that byte is
  // replaced and '(' is kept; this write replaces the earlier record.
  write_crash_record("not UTF-8: \xc3(", std::nullopt, "running");
  EXPECT_EQ(read_last_crash().record["message"], "not UTF-8: \uFFFD(");

  write_crash_record("no location", std::nullopt, "running");
  value = nlohmann::ordered_json::parse(read_file(record_));
  EXPECT_EQ(value["file"], "unknown");
  EXPECT_EQ(value["line"], 0);
}

TEST_F(CrashRecordTest, ExceptionOnAPoolThreadAfterSetupRecordsPhaseRunning) {
  // The statement must end the process: if the hook let the program go on, the ten-second sleep
  // would finish and the death test would fail. The empty pattern accepts any standard error
  // output.
  EXPECT_DEATH(
      {
        install_panic_hook();
        set_fatal_dialog_presenter(
            [this](const platform::MessageDialog&) {
              // The child's memory is lost when it dies, so this file is the presenter's only
              // trace for the parent to check.
              write_file(tmp_.path() / "dialog-asked", "yes");
              return platform::DialogAnswer::Ok;
            },
            nullptr);
        RUNNING = true;
        Runtime runtime(2, 1);
        runtime.spawn([] { throw std::runtime_error("pool task failed"); });
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "");
  // An exception on a pool thread after RUNNING was set gives phase running.
  EXPECT_EQ(python_view(), "at,version,phase,file,line,message running\n");
  auto value = nlohmann::json::parse(read_file(record_));
  // An uncaught exception has no source location, so the message names unknown, then carries the
  // exception's text on the next line.
  EXPECT_EQ(value["message"], "panicked at unknown:\npool task failed");
  // Once running, the fatal dialog is not asked.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "dialog-asked"));
}

TEST_F(CrashRecordTest, PanicBeforeSetupRecordsStartupAndAsksTheDialog) {
  // RUNNING is still false here, reset by TearDown, so an exception escaping a plain thread counts
  // as a startup failure.
  EXPECT_DEATH(
      {
        install_panic_hook();
        set_fatal_dialog_presenter(
            [this](const platform::MessageDialog& d) {
              // Caption and text are joined with a bar so one file carries both.
              write_file(tmp_.path() / "dialog-asked", d.caption + "|" + d.text);
              return platform::DialogAnswer::Ok;
            },
            nullptr);
        std::thread([] { throw std::logic_error("setup broke"); }).join();
      },
      "");
  EXPECT_EQ(python_view(), "at,version,phase,file,line,message startup\n");
  auto value = nlohmann::json::parse(read_file(record_));
  EXPECT_EQ(value["message"], "panicked at unknown:\nsetup broke");
  const std::string dialog = read_file(tmp_.path() / "dialog-asked");
  // The generic startup box is chosen for this message, and because the record reached the disk it
  // claims a saved log.
  EXPECT_EQ(dialog,
            "Sorvanel couldn't start|Sorvanel ran into a problem while starting and needs to "
            "close.\n\nA diagnostic log was saved. If this keeps happening, reinstall Sorvanel "
            "or contact support at support@sorvanel.app.");
}

TEST_F(CrashRecordTest, ExplicitPanicCarriesItsLocationAndAFatalSignalIsRecorded) {
  // With SHUTDOWN set the phase is shutdown, and an explicit panic() records the caller's own file
  // and a positive line, unlike an exception.
  EXPECT_DEATH(
      {
        install_panic_hook();
        set_fatal_dialog_presenter([](const auto&) { return platform::DialogAnswer::Ok; }, nullptr);
        SHUTDOWN = true;
        panic("unable to create thread with 8MiB stack");
      },
      "");
  auto value = nlohmann::json::parse(read_file(record_));
  EXPECT_EQ(value["phase"], "shutdown");
  EXPECT_TRUE(value["file"].get<std::string>().ends_with("crash_test.cpp"));
  EXPECT_GT(value["line"].get<int>(), 0);
  // The location comes first and the panic text follows a colon and newline, the same layout as
  // the exception case.
  EXPECT_TRUE(value["message"].get<std::string>().starts_with("panicked at "));
  EXPECT_TRUE(
      value["message"].get<std::string>().ends_with(":\nunable to create thread with 8MiB stack"));

  // Removing the panic's record first means the record read below can only come from the signal.
  std::filesystem::remove(record_);
  // Each child starts from the parent's state, where SHUTDOWN was never set, so setting RUNNING
  // alone gives phase running.
  EXPECT_DEATH(
      {
        install_panic_hook();
        RUNNING = true;
        std::raise(SIGSEGV);
      },
      "");
  value = nlohmann::json::parse(read_file(record_));
  EXPECT_EQ(value["phase"], "running");
  EXPECT_EQ(value["file"], "unknown");
  // A signal has no location either; the message carries the signal's number and name.
  EXPECT_EQ(value["message"], "fatal signal 11 (SIGSEGV)");
}

TEST_F(CrashRecordTest, PanicLineAndTheLinesBeforeItReachTheDayLogFile) {
  // Each case sets the phase, runs a failure that ends the process, and names text the day's log
  // file must contain.
  struct Case {
    const char* name;
    bool running;
    std::function<void()> fail;
    const char* line;  // what the day's file must hold afterwards
  };
  // The explicit panic's expected text stops at "panicked at " because what follows is this file's
  // path and line.
  const Case cases[] = {
      {"explicit panic while starting", false, [] { panic("no stack for the context"); },
       "error sorv_lib: panic (startup): panicked at "},
      {"exception on a pool thread", true,
       [] {
         Runtime runtime(1, 1);
         runtime.spawn([] { throw std::runtime_error("pool task failed"); });
         std::this_thread::sleep_for(std::chrono::seconds(10));
       },
       "error sorv_lib: panic (running): panicked at unknown:\npool task failed"},
      {"fatal signal", true, [] { std::raise(SIGSEGV); },
       "error sorv_lib: panic (running): fatal signal 11 (SIGSEGV)\n"},
  };
  // The file name comes from the UTC day when the loop starts, under the same data folder the
  // fixture set.
  const auto log_file = tmp_.path() / "app.sorv.dictation" / "logs" /
                        DailyUtcFileSink::file_name_for(std::chrono::system_clock::now());
  for (const auto& c : cases) {
    // Removing the file before each case keeps one case's lines from satisfying the next.
    std::filesystem::remove(log_file);
    // Logging, the hook and the presenter are set up inside the child in this order, so the
    // failure happens with a live file writer.
    EXPECT_DEATH(
        {
          auto guard = init_logging(platform::app_data_dir());
          install_panic_hook();
          set_fatal_dialog_presenter([](const auto&) { return platform::DialogAnswer::Ok; },
                                     nullptr);
          RUNNING = c.running;
          spdlog::info("a line just before the failure");
          c.fail();
        },
        "")
        << c.name;
    // The parent reads the file after the child has died, so whatever is there was written before
    // the process ended.
    const std::string text = read_file(log_file);
    EXPECT_NE(text.find(c.line), std::string::npos) << c.name << ":\n" << text;
    if (std::string_view(c.name) != "fatal signal") {  // the signal path cannot drain a queue
      EXPECT_NE(text.find("info sorv_lib: a line just before the failure"), std::string::npos)
          << c.name;
    }
  }
}

// Each undelivered acknowledgement counts one more report: the record survives while the count
// reaches 1 and then 2, and the third acknowledgement deletes it.
TEST_F(CrashRecordTest, UndeliveredReportsKeepTheRecordForTwoMoreStarts) {
  write_crash_record("boom", std::nullopt, "running");
  for (int start = 1; start <= 3; ++start) {
    auto last = read_last_crash();
    ASSERT_TRUE(last.at.has_value()) << "start " << start;
    EXPECT_EQ(last.record["message"], "boom");
    // false means the report was not delivered.
    ack_last_crash(last.at, false);
    if (start < 3) {
      auto value = nlohmann::ordered_json::parse(read_file(record_));
      EXPECT_EQ(value["reports"], start);
      // The count is added as the last key while at stays first, so the rewrite keeps the original
      // key order.
      EXPECT_EQ(value.items().begin().key(), "at");
      EXPECT_EQ((--value.end()).key(), "reports");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(record_));
  // With no file the reader gives a null record.
  EXPECT_TRUE(read_last_crash().record.is_null());
}

TEST_F(CrashRecordTest, DeliveredReportDeletesTheRecordAtOnce) {
  // Delivered means no count: the file goes on the first acknowledgement.
  write_crash_record("boom", std::nullopt, "running");
  auto last = read_last_crash();
  ack_last_crash(last.at, true);
  EXPECT_FALSE(std::filesystem::exists(record_));
}

// Writing a record and the two acknowledgements, walked through every write failure: the
// record on disk is always one whole record, old or new, and a failure is logged.
TEST_F(CrashRecordTest, EveryWriteFailureLeavesAWholeRecordAndIsLogged) {
  // The overloads taking this file system and an explicit path can be made to fail writes; the
  // calls without a file system write through the real one.
  platform::FaultyFileSystem files;
  // Empty until earlier() starts it, so lines logged while preparing are not checked.
  std::optional<sorv_test::LogCapture> log;
  // Returns everything captured since earlier() and stops the capture, so each check sees only the
  // action's output.
  const auto lines = [&] {
    std::string all;
    for (const auto& line : log->lines()) all += line + "\n";
    log.reset();
    return all;
  };
  // Gives JSON null when the file is absent, otherwise the parsed record in file order.
  const auto on_disk = [&]() -> nlohmann::ordered_json {
    if (!std::filesystem::exists(record_)) return nullptr;
    return nlohmann::ordered_json::parse(read_file(record_));
  };
  // Starts each run from one record with message first and the given number of undelivered
  // reports, written through the real file system.
  const auto earlier = [&](int reports) {
    std::filesystem::remove_all(record_.parent_path());
    write_crash_record("first", std::nullopt, "running");
    for (int i = 0; i < reports; ++i) ack_last_crash(read_last_crash().at, false);
    log.emplace();
  };
  // Wraps a call that returns nothing into one that returns 0, matching the int the check
  // callbacks take as their second argument.
  const auto act = [](auto&& call) {
    return [call] {
      call();
      return 0;
    };
  };
  // Filled by the setup step and read by the acknowledgement, so both use the same crash time.
  std::optional<int64_t> at;

  // A new record replaces the earlier one, or the earlier one stays.
  sorv_test::walk_both_write_faults(
      files, [&] { earlier(0); },
      act([&] { write_crash_record(files, record_, "second", std::nullopt, "running"); }),
      [&](const sorv_test::WriteFaultRun&, int) {
        const std::string said = lines();
        const auto record = on_disk();
        // If the old record is still there the write failed, and that failure must have been
        // logged as a warning.
        if (record.value("message", std::string()) == "first") {
          EXPECT_NE(said.find("warning could not write crash record"), std::string::npos) << said;
        } else {
          EXPECT_EQ(record.value("message", std::string()), "second");
        }
        // A retry through the same file system must then put the new record in place.
        write_crash_record(files, record_, "second", std::nullopt, "running");
        EXPECT_EQ(on_disk()["message"], "second");
      });

  // An undelivered report counts itself, or the count stays and the report goes once more.
  sorv_test::walk_both_write_faults(
      files,
      [&] {
        // One undelivered report first, so a successful acknowledgement leaves reports at 2.
        earlier(1);
        at = read_last_crash().at;
      },
      act([&] { ack_crash_record(files, record_, at, false); }),
      [&](const sorv_test::WriteFaultRun&, int) {
        const std::string said = lines();
        const auto record = on_disk();
        // Whatever happened, the earlier record's message is intact.
        EXPECT_EQ(record.value("message", std::string()), "first");
        if (record.value("reports", 0) == 1) {
          EXPECT_NE(said.find("warning could not write crash record"), std::string::npos) << said;
        } else {
          EXPECT_EQ(record.value("reports", 0), 2);
        }
      });

  // A delivered report removes the record, or it stays whole and goes once more.
  sorv_test::walk_both_write_faults(
      files,
      [&] {
        // No earlier reports, so a delivered acknowledgement that succeeds leaves no file.
        earlier(0);
        at = read_last_crash().at;
      },
      act([&] { ack_crash_record(files, record_, at, true); }),
      [&](const sorv_test::WriteFaultRun&, int) {
        const std::string said = lines();
        // A failed removal leaves the whole record plus a warning; a second acknowledgement then
        // removes it.
        if (std::filesystem::exists(record_)) {
          EXPECT_EQ(on_disk()["message"], "first");
          EXPECT_NE(said.find("warning could not remove crash record"), std::string::npos) << said;
          ack_crash_record(files, record_, at, true);
        }
        EXPECT_FALSE(std::filesystem::exists(record_));
      });
}

TEST_F(CrashRecordTest, ReaderDeletesUnusableRecordsAndAckLeavesNewerOnes) {
  std::filesystem::create_directories(record_.parent_path());
  // 70000 nested arrays make a record far deeper than any real one, and like the other malformed
  // texts it must be dropped with a single warning.
  const std::string deep =
      "{\"at\":1,\"x\":" + std::string(70000, '[') + std::string(70000, ']') + "}";
  // Each text breaks one rule: a fractional at, text that is not JSON, an array instead of an
  // object, no at key, an at above the largest signed 64-bit value, and extreme nesting.
  for (const std::string& text :
       {std::string("{\"at\":1.5}"), std::string("not json"), std::string("[1,2]"),
        std::string("{\"version\":\"1\"}"), std::string("{\"at\":18446744073709551615}"), deep}) {
    write_file(record_, text);
    sorv_test::LogCapture log;
    auto last = read_last_crash();
    EXPECT_TRUE(last.record.is_null()) << text.substr(0, 40);
    EXPECT_FALSE(last.at) << text.substr(0, 40);
    // An unusable record is deleted so the next start does not meet it again.
    EXPECT_FALSE(std::filesystem::exists(record_)) << text.substr(0, 40);
    // Exactly one line: a bad record is reported once and nothing else is logged.
    ASSERT_EQ(log.lines().size(), 1u) << text.substr(0, 40);
    EXPECT_TRUE(log.lines()[0].starts_with("warning crash record ")) << log.lines()[0];
  }
  {
    // Unreadable in place (a FIFO): reported, not waited on, left alone.
    ASSERT_EQ(::mkfifo(record_.c_str(), 0600), 0);
    sorv_test::LogCapture log;
    EXPECT_FALSE(read_last_crash().at);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("is unusable (not a regular file)"), std::string::npos)
        << log.lines()[0];
    // Unlike a malformed file, the FIFO is not deleted; the test removes it so the next block sees
    // no record.
    EXPECT_TRUE(std::filesystem::is_fifo(record_));
    std::filesystem::remove(record_);
  }
  {
    sorv_test::LogCapture log;
    EXPECT_FALSE(read_last_crash().at);  // no record: nothing to say
    EXPECT_TRUE(log.lines().empty());
  }
  // The report carried at=100; a newer crash (at=200) was written meanwhile.
  write_file(record_, "{\"at\":200,\"message\":\"newer\"}");
  // An acknowledgement whose at (100) differs from the record's (200) leaves the record, whether
  // delivered or not.
  ack_last_crash(100, true);
  ack_last_crash(100, false);
  EXPECT_EQ(read_file(record_), "{\"at\":200,\"message\":\"newer\"}");
  // An acknowledgement without any at leaves the record too.
  ack_last_crash(std::nullopt, true);
  EXPECT_TRUE(std::filesystem::exists(record_));
}

TEST_F(CrashRecordTest, FatalDialogPicksTheWebViewRepairBoxAndShowsOnce) {
  struct Case {
    const char* message;
    bool repair;
  };
  // Matching ignores letter case: edge on its own is not enough, while edge with runtime or
  // browser, or the WebKitWebProcess name, selects the repair box.
  const Case cases[] = {
      {"Microsoft EDGE WebView2 Runtime not found", true},
      {"the edge of the RUNTIME", true},
      {"edge browser missing", true},
      {"WebKitWebProcess crashed", true},
      {"edge alone", false},
      {"database is locked", false},
  };
  for (const auto& c : cases) {
    // The box is shown at most once per process; clearing the flag gives each case its own first
    // showing.
    FATAL_DIALOG_SHOWN = false;
    std::vector<platform::MessageDialog> asked;
    std::vector<std::string> opened;
    set_fatal_dialog_presenter(
        [&](const platform::MessageDialog& d) {
          asked.push_back(d);
          // With Yes as the answer the repair case calls the URL opener once; the generic case
          // never calls it.
          return platform::DialogAnswer::Yes;
        },
        [&](const std::string& url) { opened.push_back(url); });
    show_fatal_startup_dialog("state.initialize", c.message);
    show_fatal_startup_dialog("panic", c.message);  // a second failure shows nothing
    ASSERT_EQ(asked.size(), 1u) << c.message;
    if (c.repair) {
      EXPECT_EQ(asked[0].caption, "Sorvanel — WebKitGTK required");
      EXPECT_EQ(asked[0].buttons, platform::DialogButtons::YesNoCancel);
      EXPECT_NE(asked[0].text.find("Yes  —  Repair WebKitGTK"), std::string::npos);
      EXPECT_NE(asked[0].text.find("\nNo   —  Open the WebKitGTK download page\nCancel  —  Quit"),
                std::string::npos);
      EXPECT_EQ(opened.size(), 1u);
    } else {
      EXPECT_EQ(asked[0].caption, "Sorvanel couldn't start");
      EXPECT_TRUE(opened.empty());
    }
  }
}

// The generic dialog claims a saved log only when one reached the disk: the crash record of
// the failure, or the daily log file. A data folder that cannot be written is named instead.
TEST_F(CrashRecordTest, TheFatalDialogClaimsALogOnlyWhenOneWasSaved) {
  // Each case says whether the record write succeeds, whether file logging is on, and whether the
  // dialog may claim a saved log.
  struct Case {
    const char* name;
    bool record_written;
    bool log_file;
    bool claimed;
  };
  const Case cases[] = {
      {"the record written", true, false, true},
      {"the daily log file open", false, true, true},
      {"nothing could be written", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a folder init_logging gives no guard, leaving output on standard output only.
    std::optional<LogWriterGuard> guard = init_logging(
        c.log_file ? std::optional<std::filesystem::path>(tmp_.path() / "logs-ok") : std::nullopt);
    ASSERT_EQ(guard.has_value(), c.log_file);
    platform::FaultyFileSystem files;
    // Every write through this file system fails, so the record never reaches the disk.
    if (!c.record_written) files.fail_writes("Read-only file system (os error 30)");
    write_crash_record(files, record_, "AppState::initialize failed", std::nullopt, "startup");
    // Cleared after the write so the dialog below is the case's first.
    FATAL_DIALOG_SHOWN = false;
    std::vector<platform::MessageDialog> asked;
    set_fatal_dialog_presenter(
        [&](const platform::MessageDialog& d) {
          asked.push_back(d);
          return platform::DialogAnswer::Ok;
        },
        nullptr);
    show_fatal_startup_dialog("state.initialize",
                              "io: create folder: Read-only file system (os error 30)");
    ASSERT_EQ(asked.size(), 1u);
    const std::string& text = asked[0].text;
    EXPECT_EQ(text.find("A diagnostic log was saved.") != std::string::npos, c.claimed) << text;
    if (!c.claimed) {
      // The folder named is the data folder from the environment, not the logs folder passed to
      // init_logging.
      EXPECT_NE(text.find("No diagnostic log could be saved: Sorvanel cannot write to its data "
                          "folder (" +
                          (tmp_.path() / "app.sorv.dictation").string() + ")"),
                std::string::npos)
          << text;
    }
    // Ends the file writer before the next case opens another.
    guard.reset();
  }
  (void)init_logging(std::nullopt);
}

}  // namespace
}  // namespace sorv_lib
