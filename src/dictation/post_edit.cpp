#include "dictation/post_edit.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

#include <spdlog/spdlog.h>

#include "ground/text.h"
#include "store/queries.h"

namespace sorv_lib {

namespace {

constexpr int kMaxFieldChars = 50'000;
constexpr std::size_t kAnchorChars = 40;
constexpr std::size_t kMaxDeliveredWords = 600;
constexpr std::size_t kMaxPassageWords = 1200;
constexpr int kMaxReadings = 8;

bool is_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
  const auto ch = static_cast<UChar32>(c);
  return u_hasBinaryProperty(ch, UCHAR_ALPHABETIC) || u_isdigit(ch) ||
         u_charType(ch) == U_LETTER_NUMBER || u_charType(ch) == U_OTHER_NUMBER;
}

std::vector<std::u32string> split_spaces(std::u32string_view text) {
  std::vector<std::u32string> pieces;
  std::u32string piece;
  for (char32_t c : text) {
    if (is_space(c)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::u32string normalized(std::string_view text) {
  std::u32string out;
  for (const auto& piece : split_spaces(utf8_to_utf32(text))) {
    if (!out.empty()) out.push_back(U' ');
    out += piece;
  }
  return out;
}

// Longest common subsequence length, one row at a time.
std::size_t lcs_length(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (const auto& x : a) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = x == b[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string verdict_text(PostEditVerdict::Kind kind) {
  switch (kind) {
    case PostEditVerdict::Kind::Edited:
      return "edited";
    case PostEditVerdict::Kind::Unchanged:
      return "unchanged";
    case PostEditVerdict::Kind::None:
      break;
  }
  return "unreadable";
}

}  // namespace

std::string normalize_spaces(std::string_view text) {
  return utf32_to_utf8(normalized(text));
}

std::vector<std::string> post_edit_words(std::string_view text) {
  std::vector<std::string> words;
  for (const auto& piece : split_spaces(utf8_to_utf32(text))) {
    std::size_t begin = 0;
    std::size_t end = piece.size();
    while (begin < end && !is_alphanumeric(piece[begin])) ++begin;
    while (end > begin && !is_alphanumeric(piece[end - 1])) --end;
    if (begin == end) continue;
    words.push_back(unicode_lowercase(utf32_to_utf8(piece.substr(begin, end - begin))));
  }
  return words;
}

PostEditVerdict compare_post_edit(std::string_view delivered_text, std::string_view baseline_text,
                                  std::string_view observed_text) {
  const std::u32string delivered = normalized(delivered_text);
  const std::u32string baseline = normalized(baseline_text);
  const std::u32string observed = normalized(observed_text);
  auto words = post_edit_words(utf32_to_utf8(delivered));
  const std::size_t n = words.size();
  if (n == 0) return {};

  const std::size_t at = baseline.find(delivered);
  if (at == std::u32string::npos) return {};
  if (observed.find(delivered) != std::u32string::npos) {
    return {PostEditVerdict::Kind::Unchanged, "", n, 0};
  }

  // The passage runs between the text that surrounded the insertion in the baseline.
  std::size_t start = 0;
  const std::size_t before_len = std::min(at, kAnchorChars);
  if (before_len > 0) {
    const auto before = std::u32string_view(baseline).substr(at - before_len, before_len);
    const std::size_t found = observed.find(before);
    if (found == std::u32string::npos) return {};
    start = found + before.size();
  }
  std::size_t end = observed.size();
  const auto after = std::u32string_view(baseline).substr(at + delivered.size());
  const bool after_blank =
      std::all_of(after.begin(), after.end(), [](char32_t c) { return is_space(c); });
  if (!after_blank) {
    const auto anchor = after.substr(0, kAnchorChars);
    const std::size_t found = observed.find(anchor, start);
    if (found == std::u32string::npos) return {};
    end = found;
  }
  if (end < start) return {};

  const std::string passage = utf32_to_utf8(std::u32string_view(observed).substr(start, end - start));
  auto passage_words = post_edit_words(passage);
  if (words.size() > kMaxDeliveredWords) words.resize(kMaxDeliveredWords);
  if (passage_words.size() > kMaxPassageWords) passage_words.resize(kMaxPassageWords);
  const std::size_t kept = lcs_length(words, passage_words);
  if (kept == n) return {PostEditVerdict::Kind::Unchanged, "", n, 0};
  return {PostEditVerdict::Kind::Edited, trim_unicode(passage), n, n - kept};
}

void post_edit_thread(const PostEditDeps& deps, std::string delivered, std::int64_t row_id) {
  deps.sleep(std::chrono::milliseconds(700));
  if (!deps.accessibility) return;
  auto element = deps.accessibility->focused_element(deps.pid);
  if (!element) return;
  // A password field is never read; nor is one that will not say whether it is one.
  if (element->is_password().value_or(true)) return;
  const auto baseline = element->field_text(kMaxFieldChars);
  if (!baseline) return;

  // The same element each time: the check follows the field, not the focus.
  std::vector<std::string> readings;
  for (int i = 0; i < kMaxReadings; ++i) {
    deps.sleep(std::chrono::seconds(1));
    auto reading = element->field_text(kMaxFieldChars);
    if (!reading) break;
    readings.push_back(std::move(*reading));
    const bool lost = normalize_spaces(readings.back()).empty() ||
                      compare_post_edit(delivered, *baseline, readings.back()).kind ==
                          PostEditVerdict::Kind::None;
    if (lost && i > 0) break;
  }

  PostEditVerdict held;
  for (const auto& reading : readings) {
    if (normalize_spaces(reading).empty()) break;
    auto verdict = compare_post_edit(delivered, *baseline, reading);
    if (verdict.kind == PostEditVerdict::Kind::None) {
      if (held.kind != PostEditVerdict::Kind::None) break;
      continue;
    }
    held = std::move(verdict);
  }

  const std::string status = verdict_text(held.kind);
  if (held.kind == PostEditVerdict::Kind::Edited && row_id >= 1 && deps.store) {
    if (auto saved = set_edited_text(*deps.store, row_id, held.passage, "edited"); !saved) {
      spdlog::warn("post-edit save failed: {}", fmt_app_error(saved.error()));
    }
  } else if (held.kind == PostEditVerdict::Kind::Unchanged && row_id >= 1 && deps.store) {
    (void)set_edited_status(*deps.store, row_id);
  }
  if (deps.telemetry) {
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    props["status"] = status;
    props["words"] = held.kind == PostEditVerdict::Kind::None ? 0 : held.words;
    props["changed"] = held.kind == PostEditVerdict::Kind::Edited ? held.changed : 0;
    deps.telemetry("quality.post_edit", std::move(props));
  }
}

}  // namespace sorv_lib
