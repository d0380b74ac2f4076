/*
 * Checks the local file system and the fault-injecting one used in tests. Atomic writes must
 * replace the whole file at mode 0600 without leaving temporary files, write through links to
 * regular or missing targets, and replace links to a FIFO or a loop. Reads accept only regular
 * files up to kMaxFileBytes. Further tests cover injected write failures, narrowing a data folder
 * to private modes, and removing temporary files left by dead processes. Each test works in its
 * own TempDir, and local makes a fresh local file system per call.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/memory/faulty_file_system.h"
#include "support/test_support.h"

using sorv_lib::platform::FaultyFileSystem;

TEST(FileSystemTest, AtomicWriteReplacesWholeFileWithPrivateMode) {
  sorv_test::TempDir dir;
  auto files = sorv_lib::platform::make_local_file_system();
  auto folder = dir / "a" / "b";
  ASSERT_TRUE(files->create_dirs(folder));
  EXPECT_EQ(sorv_test::mode_of(folder), 0700u);
  ASSERT_TRUE(files->write_file_atomic(folder / "f.json", "first, longer content"));
  // The shorter second content checks that nothing of the longer first content remains.
  ASSERT_TRUE(files->write_file_atomic(folder / "f.json", "second"));
  EXPECT_EQ(files->read_file(folder / "f.json"), "second");
  EXPECT_EQ(sorv_test::mode_of(folder / "f.json"), 0600u);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(FileSystemTest, MissingFileIsAnIoError) {
  sorv_test::TempDir dir;
  auto files = sorv_lib::platform::make_local_file_system();
  auto r = files->read_file(dir / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), sorv_lib::AppError::Kind::Io);
  EXPECT_NE(r.error().text().find("No such file"), std::string::npos);
  // Removing a file that is not there counts as success.
  EXPECT_TRUE(files->remove(dir / "missing"));
}

TEST(FileSystemTest, InjectedWriteFailureLeavesTheFileAlone) {
  sorv_test::TempDir dir;
  FaultyFileSystem files;
  ASSERT_TRUE(files.write_file_atomic(dir / "f", "old"));
  // The predicate sees each path and matches on the file name only, so the write of "g" below
  // still succeeds.
  files.fail_writes_if([](const auto& p) { return p.filename() == "f"; });
  auto r = files.write_file_atomic(dir / "f", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(sorv_lib::fmt_app_error(r.error()), "io: No space left on device (os error 28)");
  EXPECT_TRUE(files.write_file_atomic(dir / "g", "other"));
  EXPECT_EQ(files.read_file(dir / "f"), "old");
  files.heal();
  EXPECT_TRUE(files.write_file_atomic(dir / "f", "new"));
}

TEST(FileSystemTest, InjectedFailureOfTheNthWriteOnceOrForGood) {
  sorv_test::TempDir dir;
  FaultyFileSystem files;
  ASSERT_TRUE(files.write_file_atomic(dir / "before", "x"));  // not counted
  using Fault = FaultyFileSystem::Fault;
  for (Fault fault : {Fault::Once, Fault::Persistent}) {
    SCOPED_TRACE(fault == Fault::Once ? "once" : "persistent");
    // Counting starts at this call: create_dirs is write 1 and the write of "f" is write 2, which
    // fails. With Once the later write and remove succeed, leaving one failure. With Persistent
    // both fail too, making three, so create_dirs and remove count as writes as well. The count is
    // fresh for the second pass.
    files.fail_nth_write(2, fault);
    EXPECT_TRUE(files.create_dirs(dir / "a"));
    EXPECT_FALSE(files.write_file_atomic(dir / "a" / "f", "1"));
    EXPECT_EQ(files.write_file_atomic(dir / "a" / "g", "2").has_value(), fault == Fault::Once);
    EXPECT_EQ(files.remove(dir / "a" / "g").has_value(), fault == Fault::Once);
    EXPECT_EQ(files.writes_failed(), fault == Fault::Once ? 1 : 3);
    // A failed atomic write leaves no partial file at the target.
    EXPECT_FALSE(files.exists(dir / "a" / "f"));
    files.heal();
    EXPECT_TRUE(files.write_file_atomic(dir / "a" / "f", "3"));
    EXPECT_EQ(files.read_file(dir / "a" / "f"), "3");
    ASSERT_TRUE(files.remove(dir / "a" / "f"));
  }
}

namespace {

namespace fs = std::filesystem;
using sorv_lib::platform::FileMode;

std::shared_ptr<sorv_lib::platform::FileSystem> local() {
  return sorv_lib::platform::make_local_file_system();
}

// A process id that no process holds any more.
pid_t dead_pid() {
  // The child exits at once and waitpid reaps it, so its id is no longer held when returned.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

}  // namespace

TEST(FileSystemTest, ReadsOnlyRegularFilesUpToTheCap) {
  sorv_test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  // A link to /dev/zero is refused as not regular rather than read without end.
  fs::create_symlink("/dev/zero", dir / "link-to-zero");
  fs::create_directory(dir / "folder");
  // Sparse files: the size is what counts.
  for (auto [name, size] : {std::pair{"at-cap", sorv_lib::platform::kMaxFileBytes},
                            std::pair{"over-cap", sorv_lib::platform::kMaxFileBytes + 1}}) {
    sorv_test::write_file(dir / name, "");
    // resize_file gives the files their size without writing their bytes; a file exactly at the
    // cap is still read, and one byte over is refused.
    fs::resize_file(dir / name, size);
  }
  struct Row {
    const char* name;
    std::string error;  // the end of the error text; empty: read
  };
  // A directory is refused by the OS with its own error, not by the regular-file check, and a row
  // with an empty error is expected to read in full.
  const Row rows[] = {
      {"fifo", "not a regular file"},
      {"link-to-fifo", "not a regular file"},
      {"link-to-zero", "not a regular file"},
      {"over-cap", "larger than 16 MiB"},
      {"folder", "Is a directory (os error 21)"},
      {"at-cap", ""},
  };
  for (const auto& row : rows) {
    auto read = local()->read_file(dir / row.name);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << row.name << ": " << read.error().text();
      EXPECT_EQ(read->size(), sorv_lib::platform::kMaxFileBytes);
      continue;
    }
    ASSERT_FALSE(read) << row.name;
    EXPECT_EQ(read.error().kind(), sorv_lib::AppError::Kind::Io);
    EXPECT_TRUE(read.error().text().ends_with(row.error))
        << row.name << ": " << read.error().text();
  }
  // info follows the link, so a link to a FIFO reports Other, and a missing path reports Missing
  // instead of an error.
  auto fifo = local()->info(dir / "link-to-fifo");
  EXPECT_EQ(fifo.kind, sorv_lib::platform::FileKind::Other);
  EXPECT_EQ(local()->info(dir / "missing").kind, sorv_lib::platform::FileKind::Missing);
}

// Links to regular files, chains of relative links and dangling links are written through: the
// link stays and its final target gets the content at 0600. A link to a FIFO or a link loop is
// instead replaced by a regular file at the link's own path.
TEST(FileSystemTest, WritesGoThroughSymbolicLinks) {
  struct Row {
    const char* name;
    // Builds the path to write and returns the file that must hold the content.
    std::function<fs::path(const sorv_test::TempDir& dir, const fs::path& elsewhere)> make;
    bool link_stays;
  };
  const Row rows[] = {
      {"link to a file in another folder",
       [](const auto& dir, const fs::path& elsewhere) {
         sorv_test::write_file(elsewhere / "real.json", "old");
         fs::create_symlink(elsewhere / "real.json", dir / "f.json");
         return elsewhere / "real.json";
       },
       true},
      {"relative link through a second link",
       [](const auto& dir, const fs::path&) {
         sorv_test::write_file(dir / "real.json", "old");
         fs::create_symlink("real.json", dir / "middle");
         fs::create_symlink("middle", dir / "f.json");
         return dir / "real.json";
       },
       true},
      {"dangling link: its file is made",
       [](const auto& dir, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / "new.json", dir / "f.json");
         return elsewhere / "new.json";
       },
       true},
      {"link to a FIFO is replaced",
       [](const auto& dir, const fs::path& elsewhere) {
         ::mkfifo((elsewhere / "fifo").c_str(), 0600);
         fs::create_symlink(elsewhere / "fifo", dir / "f.json");
         return dir / "f.json";
       },
       false},
      {"link loop is replaced",
       [](const auto& dir, const fs::path&) {
         // The link names itself, so resolving it fails with a loop.
         fs::create_symlink("f.json", dir / "f.json");
         return dir / "f.json";
       },
       false},
  };
  for (const auto& row : rows) {
    sorv_test::TempDir dir, elsewhere;
    const fs::path holder = row.make(dir, elsewhere.path());
    ASSERT_TRUE(local()->write_file_atomic(dir / "f.json", "new")) << row.name;
    EXPECT_EQ(fs::is_symlink(dir / "f.json"), row.link_stays) << row.name;
    EXPECT_EQ(sorv_test::read_file(holder), "new") << row.name;
    EXPECT_EQ(sorv_test::mode_of(holder), 0600u) << row.name;
    // Only the FIFO row creates this path; the FIFO itself is never written to or removed.
    if (fs::exists(elsewhere / "fifo")) {
      EXPECT_TRUE(fs::is_fifo(elsewhere / "fifo")) << row.name;  // left alone
    }
  }
}

TEST(FileSystemTest, ModeOfAReplacedFile) {
  sorv_test::TempDir dir;
  // Private sets 0600 on the replacement, while KeepExisting carries over the old file's 0640.
  for (auto [mode, expected] :
       {std::pair{FileMode::Private, 0600u}, std::pair{FileMode::KeepExisting, 0640u}}) {
    sorv_test::write_file(dir / "f", "old");
    ::chmod((dir / "f").c_str(), 0640);
    ASSERT_TRUE(local()->write_file_atomic(dir / "f", "new", mode));
    EXPECT_EQ(sorv_test::mode_of(dir / "f"), expected);
  }
  // A new file is private either way.
  ASSERT_TRUE(local()->write_file_atomic(dir / "g", "new", FileMode::KeepExisting));
  EXPECT_EQ(sorv_test::mode_of(dir / "g"), 0600u);
}

// Only the folder and the entries named in ours are narrowed, a named folder with everything below
// it. Entries that are already narrower keep their mode, links are neither followed nor changed,
// and a missing name is skipped. The result lists the changed paths with the folder first: data,
// logs, old, settings.json and the log file make five.
TEST(FileSystemTest, NarrowsTheFolderAndItsNamedEntriesOnly) {
  sorv_test::TempDir dir, elsewhere;
  const fs::path data = dir / "data";
  fs::create_directories(data / "logs" / "old");
  sorv_test::write_file(data / "settings.json", "{}");
  sorv_test::write_file(data / "logs" / "old" / "sorv.log.2026-01-01", "line\n");
  sorv_test::write_file(data / "read-only", "x");
  sorv_test::write_file(data / "not-ours.txt", "x");
  sorv_test::write_file(elsewhere / "shared.json", "{}");
  fs::create_symlink(elsewhere / "shared.json", data / "link.json");
  for (auto [path, mode] :
       {std::pair{data, 0755}, std::pair{data / "logs", 0775},
        std::pair{data / "logs" / "old", 0777}, std::pair{data / "settings.json", 0644},
        std::pair{data / "logs" / "old" / "sorv.log.2026-01-01", 0666},
        std::pair{data / "read-only", 0400}, std::pair{data / "not-ours.txt", 0644},
        std::pair{elsewhere / "shared.json", 0644}}) {
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
  }
  const std::vector<std::string> ours = {"settings.json", "logs", "read-only", "link.json",
                                         "missing.json"};
  auto changed = local()->narrow_to_private(data, ours);
  ASSERT_TRUE(changed) << changed.error().text();
  ASSERT_EQ(changed->size(), 5u);
  EXPECT_EQ(changed->front(), data);
  const std::pair<fs::path, unsigned> expected[] = {
      {data, 0700u},
      {data / "logs", 0700u},
      {data / "logs" / "old", 0700u},
      {data / "settings.json", 0600u},
      {data / "logs" / "old" / "sorv.log.2026-01-01", 0600u},
      {data / "read-only", 0400u},         // already narrower
      {data / "not-ours.txt", 0644u},      // not named: left alone
      {elsewhere / "shared.json", 0644u},  // links are not followed
  };
  for (const auto& [path, mode] : expected) EXPECT_EQ(sorv_test::mode_of(path), mode) << path;
  // Nothing left to do the second time.
  EXPECT_EQ(local()->narrow_to_private(data, ours)->size(), 0u);
}

// Temporary names take the form ".<name>.tmp-<pid>-<number>". A file is removed only when <name>
// is in the given list, the number is present and numeric, and no process holds <pid>. The test's
// parent and its own process are alive, so their files stay.
TEST(FileSystemTest, RemovesOnlyTemporaryFilesOfDeadSaves) {
  sorv_test::TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  struct Row {
    std::string name;
    bool removed;
  };
  const Row rows[] = {
      {".settings.json.tmp-" + dead + "-0", true},
      {".session.json.tmp-" + dead + "-17", true},
      {".settings.json.tmp-" + alive + "-0", false},  // a save under way in another process
      {".settings.json.tmp-" + own + "-3", false},
      {".other.json.tmp-" + dead + "-0", false},  // not a name of ours
      {".settings.json.tmp-" + dead, false},
      {".settings.json.tmp-" + dead + "-x", false},
      {"settings.json", false},
  };
  for (const auto& row : rows) sorv_test::write_file(dir / row.name, "partial");
  auto removed = local()->remove_stale_temp_files(dir.path(), {"settings.json", "session.json"});
  ASSERT_TRUE(removed) << removed.error().text();
  // Only the two files of the dead process qualify.
  EXPECT_EQ(removed->size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(!fs::exists(dir / row.name), row.removed) << row.name;
}
