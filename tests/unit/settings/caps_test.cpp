/*
 * Checks the feature matrix. platform_caps builds an ordered JSON object of lane features followed
 * by "lane" and "os". lane_features gives one lane's booleans, and they must follow ui/lanes.json
 * row for row. The packaged flag switches between two lanes whose objects differ only in the
 * updater entry.
 */
#include "settings/caps.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"

namespace sorv_lib {
namespace {

// Collects the object's keys in their stored order, so tests can check positions and compare key
// lists.
std::vector<std::string> keys_of(const nlohmann::ordered_json& value) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  return keys;
}

TEST(FeatureMatrix, PlatformCapsOfTheDirectLaneEndsWithLaneAndOs) {
  auto caps = platform_caps(false);
  auto keys = keys_of(caps);
  // 26 feature rows plus the two trailing keys make 28, so index 25 is the last feature.
  ASSERT_EQ(keys.size(), 28u);
  EXPECT_EQ(keys.front(), "dictation");
  EXPECT_EQ(keys[25], "dictionarySnippets");
  EXPECT_EQ(keys[26], "lane");
  EXPECT_EQ(keys[27], "os");
  EXPECT_EQ(caps["lane"], "windows-direct");
  EXPECT_EQ(caps["os"], "linux");
  EXPECT_EQ(caps["updater"], true);
  EXPECT_EQ(caps["clipboardHandoff"], false);
  EXPECT_EQ(caps["callCapture"], true);

  auto packaged = platform_caps(true);
  EXPECT_EQ(packaged["lane"], "msix");
  EXPECT_EQ(packaged["updater"], false);
  packaged.erase("updater");
  caps.erase("updater");
  packaged.erase("lane");
  caps.erase("lane");
  EXPECT_EQ(packaged, caps);  // the lanes differ only in the updater
}

TEST(FeatureMatrix, NonBooleanValuesAndUnknownLanesAreFalse) {
  auto ios = lane_features("ios");
  for (const auto& [name, on] : ios.items()) EXPECT_EQ(on, false) << name;
  auto android = lane_features("android");
  EXPECT_EQ(android["dictation"], true);
  EXPECT_EQ(android["keyboardHook"], false);  // "n/a"
  auto unknown = lane_features("linux");
  // An unknown lane still yields all 26 features, each false.
  EXPECT_EQ(unknown.size(), 26u);
  for (const auto& [name, on] : unknown.items()) EXPECT_EQ(on, false) << name;
}

TEST(FeatureMatrix, ThePagesCopyIsTheCompiledOne) {
  // One file serves both sides: the core's answer follows ui/lanes.json row for row.
  std::ifstream in((sorv_test::source_dir() / "ui/lanes.json").string());
  auto doc = nlohmann::ordered_json::parse(in);
  EXPECT_EQ(doc["lanes"],
            nlohmann::json({"windows-direct", "msix", "mac-dmg", "mas", "ios", "android"}));
  auto mas = lane_features("mas");
  std::vector<std::string> rows;
  for (const auto& [name, row] : doc["features"].items()) {
    rows.push_back(name);
    // A row counts as true only when it holds the JSON boolean true, so texts such as "n/a"
    // compare as false.
    EXPECT_EQ(mas[name], row["mas"] == true) << name;
  }
  EXPECT_EQ(rows, keys_of(mas));
}

}  // namespace
}  // namespace sorv_lib
