/*
 * Checks the install record. new_install_id makes random lower-case UUID v4 texts or, when asked,
 * a fallback with a fixed prefix and twelve hex digits. refresh_install_record reads install.json,
 * keeps a usable id, reports the previous version when it differs and always rewrites the file.
 * load_install_record publishes the result through INSTALL_ID and UPDATED_FROM.
 */
#include "settings/install.h"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace sorv_lib {
namespace {

using sorv_test::read_file;
using sorv_test::TempDir;
using sorv_test::write_file;

// Version digit 4 and variant digit 8, 9, a or b, all lower case.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(InstallRecord, NewIdsAreLowerCaseUuidV4OrTheTimeFallback) {
  EXPECT_TRUE(std::regex_match(new_install_id(), kUuidV4));
  EXPECT_NE(new_install_id(), new_install_id());
  // Passing false asks for the fallback form instead of a random id.
  const std::string fallback = new_install_id(false);
  EXPECT_TRUE(std::regex_match(fallback, std::regex("^00000000-0000-4000-8000-[0-9a-f]{12}$")))
      << fallback;
}

TEST(InstallRecord, RefreshKeepsOrReplacesTheIdAndReportsTheUpdate) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> kept_id;
    std::optional<std::string> updated_from;
  };
  // A fallback id, a numeric id, an empty id and unparsable text each get a fresh UUID. An empty
  // last_version still counts as an update from "".
  const Case cases[] = {
      {"first start", std::nullopt, std::nullopt, std::nullopt},
      {"three letters, no version", R"({"install_id":"abc"})", "abc", std::nullopt},
      {"older version", R"({"install_id":"id-1","last_version":"1.46.2"})", "id-1", "1.46.2"},
      {"same version", R"({"install_id":"id-1","last_version":"1.47.0"})", "id-1", std::nullopt},
      {"empty version", R"({"install_id":"id-1","last_version":""})", "id-1", ""},
      {"fallback id", R"({"install_id":"00000000-0000-4000-8000-0123456789ab"})", std::nullopt,
       std::nullopt},
      {"numeric id", R"({"install_id":12,"last_version":"1.47.0"})", std::nullopt, std::nullopt},
      {"empty id", R"({"install_id":""})", std::nullopt, std::nullopt},
      {"not json", "{{{", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_file(dir / "install.json", *c.file);
    auto info = refresh_install_record(dir.path());
    if (c.kept_id) {
      EXPECT_EQ(info.install_id, *c.kept_id) << c.name;
    } else {
      EXPECT_TRUE(std::regex_match(info.install_id, kUuidV4)) << c.name << ": " << info.install_id;
    }
    // updated_from is set only when last_version is present and differs from 1.47.0, the version
    // each case expects written back.
    EXPECT_EQ(info.updated_from, c.updated_from) << c.name;
    const std::string written = read_file(dir / "install.json");
    EXPECT_EQ(written, "{\n  \"install_id\": \"" + info.install_id +
                           "\",\n  \"last_version\": \"1.47.0\"\n}")
        << c.name;
  }
}

TEST(InstallRecord, LoadPublishesTheValuesAndTheNextStartReportsNoUpdate) {
  TempDir dir;
  write_file(dir / "install.json", R"({"install_id":"kept","last_version":"1.40.0"})");
  load_install_record(dir.path());
  EXPECT_EQ(INSTALL_ID(), "kept");
  EXPECT_EQ(UPDATED_FROM(), "1.40.0");
  // The first load rewrote last_version, so the second finds the current version and reports no
  // update.
  load_install_record(dir.path());
  EXPECT_EQ(INSTALL_ID(), "kept");
  EXPECT_EQ(UPDATED_FROM(), std::nullopt);
}

}  // namespace
}  // namespace sorv_lib
