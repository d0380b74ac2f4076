/*
 * Checks the daily log sink and logging setup: DailyUtcFileSink queues messages from log(), writes
 * them after start() on a writer that drain() waits for, names each file by the UTC day of the
 * message and appends to an existing file. init_logging makes the data and logs folders and
 * returns a guard holding the sink only when today's file could be opened; warnings and explicit
 * flushes reach the file before the call returns. parse_log_filter turns a filter string into the
 * level for this library's logs, or nothing when the string is invalid.
 */
#include "logs/logging.h"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "support/test_support.h"

namespace sorv_lib {
namespace {

using namespace std::chrono;
using sorv_test::read_file;
using sorv_test::TempDir;

// Builds an instant from civil UTC fields; sys_days counts days from the Unix epoch with no zone
// applied.
system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min, int s) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

spdlog::details::log_msg message_at(system_clock::time_point when, std::string_view text) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "sorv_lib", spdlog::level::info, text);
  // A chosen message time lets rollover be tested without waiting for midnight.
  msg.time = when;
  return msg;
}

TEST(DailyLogFile, NamedByTheUtcDayAndRolledAtUtcMidnight) {
  // The last second of a day still carries that day's name.
  EXPECT_EQ(DailyUtcFileSink::file_name_for(utc(2026, 3, 9, 23, 59, 59)), "sorv.log.2026-03-09");
  TempDir dir;
  std::filesystem::path before = dir / "sorv.log.2026-03-09";
  sorv_test::write_file(before, "earlier line\n");
  {
    DailyUtcFileSink sink(dir.path());
    sink.start();
    // Two messages one second apart straddle UTC midnight and must land in two files.
    sink.log(message_at(utc(2026, 3, 9, 23, 59, 59), "last of the day"));
    sink.log(message_at(utc(2026, 3, 10, 0, 0, 0), "first of the next"));
    // Waits until the writer has written everything queued.
    sink.drain();
  }
  const std::string first = read_file(before);
  EXPECT_TRUE(first.starts_with("earlier line\n"));  // appended, not replaced
  EXPECT_NE(first.find("2026-03-09T23:59:59"), std::string::npos);
  EXPECT_NE(first.find("last of the day"), std::string::npos);
  EXPECT_EQ(first.find("first of the next"), std::string::npos);
  const std::string second = read_file(dir / "sorv.log.2026-03-10");
  EXPECT_NE(second.find("first of the next"), std::string::npos);
  EXPECT_EQ(second.find('\x1b'), std::string::npos);  // no colours in the file
}

TEST(DailyLogFile, AFullQueueDropsNewLines) {
  TempDir dir;
  // A queue that holds 3 messages.
  DailyUtcFileSink sink(dir.path(), 3);
  const auto when = utc(2026, 1, 1, 12, 0, 0);
  for (int i = 1; i <= 5; ++i) sink.log(message_at(when, "line " + std::to_string(i)));
  // The newest lines are the ones dropped: 5 offered, 3 held, 2 counted.
  EXPECT_EQ(sink.dropped(), 2u);
  sink.start();
  sink.drain();
  const std::string text = read_file(dir / "sorv.log.2026-01-01");
  EXPECT_NE(text.find("line 3"), std::string::npos);
  EXPECT_EQ(text.find("line 4"), std::string::npos);
  EXPECT_EQ(text.find("line 5"), std::string::npos);
}

TEST(Logging, WarningsAndExplicitFlushesAreInTheFileWhenTheCallReturns) {
  TempDir dir;
  auto guard = init_logging(dir.path());
  ASSERT_TRUE(guard);
  const auto today = dir / "logs" / DailyUtcFileSink::file_name_for(system_clock::now());
  // An info line waits for the writer; the warning after it flushes both before returning.
  spdlog::info("queued info line");
  spdlog::warn("a warning");
  std::string text = read_file(today);
  EXPECT_NE(text.find("queued info line"), std::string::npos);
  EXPECT_NE(text.find("a warning"), std::string::npos);
  // What a hard exit does first.
  spdlog::info("last line before exit");
  spdlog::default_logger()->flush();
  EXPECT_NE(read_file(today).find("last line before exit"), std::string::npos);
}

TEST(LogFilter, ValidFiltersGiveTheCoreLevel) {
  using spdlog::level::level_enum;
  // A directive for sorv_lib or one of its submodules sets the level in these cases, one for
  // another target alone gives off, and an empty string, an unknown level word or a directive
  // missing either side gives nothing.
  const std::pair<const char*, std::optional<level_enum>> cases[] = {
      {"sorv_lib=info,warn", spdlog::level::info},
      {"debug", spdlog::level::debug},
      {"warn,sorv_lib=trace", spdlog::level::trace},
      {"sorv_lib::store=debug", spdlog::level::debug},
      {"hyper=debug", spdlog::level::off},
      {"", std::nullopt},
      {"loud", std::nullopt},
      {"sorv_lib=", std::nullopt},
      {"=info", std::nullopt},
  };
  for (const auto& [filter, level] : cases) EXPECT_EQ(parse_log_filter(filter), level) << filter;
}

TEST(Logging, FileOutputWhenPossibleStandardOutputOtherwise) {
  TempDir dir;
  // The data folder does not exist yet: it and "logs" are made private, like the file.
  auto guard = init_logging(dir / "data");
  ASSERT_TRUE(guard);
  spdlog::info("hello file");
  // The info line is not flushed on its own, so the test waits for the writer.
  guard->sink->drain();
  const auto today = dir / "data" / "logs" / DailyUtcFileSink::file_name_for(system_clock::now());
  EXPECT_NE(read_file(today).find("hello file"), std::string::npos);
  // Folders are 0700 and the file 0600: owner-only access.
  EXPECT_EQ(sorv_test::mode_of(dir / "data"), 0700u);
  EXPECT_EQ(sorv_test::mode_of(dir / "data" / "logs"), 0700u);
  EXPECT_EQ(sorv_test::mode_of(today), 0600u);

  // Today's file cannot be opened (a folder in its place): standard output only.
  TempDir blocked;
  // A folder under today's file name makes opening the file fail.
  std::filesystem::create_directories(blocked / "logs" /
                                      DailyUtcFileSink::file_name_for(system_clock::now()));
  // No guard means file logging is off; the info line after it must still go through.
  EXPECT_FALSE(init_logging(blocked.path()));
  spdlog::info("still logging");
  // "logs" is a file: no folder can be made.
  TempDir file_in_way;
  sorv_test::write_file(file_in_way / "logs", "x");
  EXPECT_FALSE(init_logging(file_in_way.path()));
  // No data folder at all also gives no guard.
  EXPECT_FALSE(init_logging(std::nullopt));
}

}  // namespace
}  // namespace sorv_lib
