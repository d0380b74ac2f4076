// The feature matrix: which features exist in which distribution lane, read from the
// compiled-in copy of ui/lanes.json (the pages ship the same file).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace sorv_lib {

// Every feature of the document, in document order, mapped to true when the lane's value is
// JSON true and to false otherwise (also for a lane the document does not list).
nlohmann::ordered_json lane_features(const std::string& lane);

// This build's lane: "msix" for a store package, else "windows-direct" (the direct-download
// lane, whatever the operating system).
std::string build_lane(bool packaged);

// The `platform_caps` answer: the lane's features, then "lane" and "os" ("linux").
nlohmann::ordered_json platform_caps(bool packaged);

}  // namespace sorv_lib
