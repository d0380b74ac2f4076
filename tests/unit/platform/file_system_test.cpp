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
  EXPECT_TRUE(files->remove(dir / "missing"));
}

TEST(FileSystemTest, InjectedWriteFailureLeavesTheFileAlone) {
  sorv_test::TempDir dir;
  FaultyFileSystem files;
  ASSERT_TRUE(files.write_file_atomic(dir / "f", "old"));
  files.fail_writes_if([](const auto& p) { return p.filename() == "f"; });
  auto r = files.write_file_atomic(dir / "f", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(sorv_lib::fmt_app_error(r.error()), "io: No space left on device (os error 28)");
  EXPECT_TRUE(files.write_file_atomic(dir / "g", "other"));
  EXPECT_EQ(files.read_file(dir / "f"), "old");
  files.heal();
  EXPECT_TRUE(files.write_file_atomic(dir / "f", "new"));
}
