/*
 * Builds a lane's feature map from the compiled-in lanes document, parsed afresh on every call,
 * and adds the lane and operating system for the capabilities answer.
 */
#include "settings/caps.h"

#include "settings/lanes_json.h"

namespace sorv_lib {

nlohmann::ordered_json lane_features(const std::string& lane) {
  // Part of the program: a parse failure is a programming error and ends the process.
  const auto doc = nlohmann::ordered_json::parse(build::kLanesJson);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!doc.is_object()) return out;
  auto features = doc.find("features");
  if (features == doc.end() || !features->is_object()) return out;
  for (const auto& [name, row] : features->items()) {
    bool on = false;
    if (row.is_object()) {
      auto cell = row.find(lane);
      // A row that is not an object, lacks the lane, or holds a non-boolean such as 1 counts as
      // off.
      on = cell != row.end() && cell->is_boolean() && cell->get<bool>();
    }
    out[name] = on;
  }
  return out;
}

std::string build_lane(bool packaged) {
  return packaged ? "msix" : "windows-direct";
}

nlohmann::ordered_json platform_caps(bool packaged) {
  const std::string lane = build_lane(packaged);
  auto caps = lane_features(lane);
  // Set after the features, so these keys come last and replace any feature of the same name.
  caps["lane"] = lane;
  caps["os"] = "linux";
  return caps;
}

}  // namespace sorv_lib
