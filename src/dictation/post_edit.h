// The post-edit check: after a dictation went into another program, the focused field is
// read again for a few seconds to learn whether the user corrected the inserted text. The
// verdict ("edited", "unchanged" or "unreadable") goes to the dictation's history row and to
// the telemetry event "quality.post_edit". One short-lived thread per delivered take; the
// comparison itself is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/accessibility.h"
#include "store/history_store.h"

namespace sorv_lib {

struct PostEditVerdict {
  enum class Kind { None, Unchanged, Edited };
  Kind kind = Kind::None;
  std::string passage;    // edited: the passage between the anchors, trimmed
  std::size_t words = 0;  // the delivered text's word count
  std::size_t changed = 0;  // edited: delivered words not kept
  bool operator==(const PostEditVerdict&) const = default;
};

// Runs of Unicode white space become one space; none at either end.
std::string normalize_spaces(std::string_view text);
// Split at white space, each piece stripped of leading and trailing characters that are not
// letters or digits, lower-cased; empty pieces dropped.
std::vector<std::string> post_edit_words(std::string_view text);
// Locates the delivered text in the baseline, the same passage in the observed text, and
// counts the delivered words kept there.
PostEditVerdict compare_post_edit(std::string_view delivered, std::string_view baseline,
                                  std::string_view observed);

// What the check uses of the process.
struct PostEditDeps {
  std::shared_ptr<platform::Accessibility> accessibility;  // null: the check ends at once
  std::shared_ptr<HistoryStore> store;
  std::function<void(const std::string&, nlohmann::ordered_json)> telemetry;
  std::function<void(std::chrono::milliseconds)> sleep;
  int pid = 0;  // the program the text went to (0: any)
};

// The thread body: waits 700 ms, reads the focused field's baseline, then up to 8 readings
// a second apart of that same element, and records the verdict for history row `row_id`.
void post_edit_thread(const PostEditDeps& deps, std::string delivered, std::int64_t row_id);

}  // namespace sorv_lib
