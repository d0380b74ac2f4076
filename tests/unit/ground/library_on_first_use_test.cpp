#include "ground/library_on_first_use.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

using Strlen = std::size_t (*)(const char*);

// How often `part` occurs in `text`.
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(LibraryOnFirstUseTest, PresentFunctionIsTheLibrarysOwn) {
  sorv_lib::LibraryOnFirstUse libc{"libc.so.6"};
  testing::internal::CaptureStderr();
  Strlen fn = libc.function<Strlen>("strlen");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn("four"), 4u);
}

// A missing library never falls back to the whole process, where a stand-in would find itself
// (strlen is in this process), and says so once however many functions are looked up.
TEST(LibraryOnFirstUseTest, MissingLibraryIsReportedOnceAndFindsNothing) {
  sorv_lib::LibraryOnFirstUse missing{"libsorvanel-absent.so.9"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(missing.function<Strlen>("strlen"), nullptr);
  EXPECT_EQ(missing.function<Strlen>("strnlen"), nullptr);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(said, "cannot load libsorvanel-absent.so.9"), 1) << said;
}

TEST(LibraryOnFirstUseTest, MissingFunctionIsNamed) {
  sorv_lib::LibraryOnFirstUse libc{"libc.so.6"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(libc.function<Strlen>("sorvanel_absent_function"), nullptr);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("libc.so.6 has no function sorvanel_absent_function"), std::string::npos)
      << said;
}
