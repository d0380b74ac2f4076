/*
 * Turns dictation rows and vocabulary entries into the tag-like blocks of MCP tool answers and
 * joins them under a byte budget. Row text passes through truncate_chars, which cuts it to a
 * character cap and then escapes it with escape_untrusted_text. format_dictation_blocks turns the
 * extra fetched row into a "more" flag, builds a block per kept row and passes the blocks to
 * format_budgeted_list, which writes the preamble, the count line and each block that still fits.
 */
#include "mcp/framing.h"

#include <ctime>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "ground/text.h"

namespace sorv_lib::mcp {

namespace {

std::vector<LabelledLine> text_line(const Transcription& row) {
  return {{"text", row.polished_text}};
}

}  // namespace

// The slots are filled at run time through fmt::runtime: with 3 blocks and more rows, the count
// line reads "3 dictation(s), more available — narrow the filters or raise limit:".
const ListTexts kDictationList{
    "\n\n{} dictation(s){}:\n", ", more available — narrow the filters or raise limit",
    "\n[{} further dictation(s) omitted to stay within the response size limit — ask for a "
    "smaller limit or a narrower date range to see them.]\n"};
const ListTexts kCorrectionList{
    "\n\n{} corrected dictation(s){}:\n", ", more available",
    "\n[{} further correction(s) omitted to stay within the response size limit — ask for a "
    "smaller limit to see them.]\n"};
const ListTexts kSnippetList{"\n\n{} snippet(s){}:\n", "",
                             "\n[{} further snippet(s) omitted to stay within the response size "
                             "limit — use the search parameter to narrow the list.]\n"};

std::string escape_untrusted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_utf8_char(text, [&](char32_t c, std::string_view bytes) {
    switch (c) {
      case '\t':
      case '\n':
        out += static_cast<char>(c);
        return;
      case '"':
        out += "&quot;";
        return;
      case '&':
        out += "&amp;";
        return;
      case '<':
        out += "&lt;";
        return;
      case '>':
        out += "&gt;";
        return;
      default:
        break;
    }
    // Other C0 controls such as CR or ESC, DEL and the C1 range are dropped without a trace, so
    // "a\rb" becomes "ab".
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return;
    out += bytes;
  });
  return out;
}

std::string truncate_chars(std::string_view text, size_t cap) {
  size_t count = 0;
  size_t cut = text.size();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    // Records the byte offset where character cap+1 starts; with cap 2 over "héllo", count reaches
    // 2 at byte 3, so the head is "hé" and 3 more characters are reported.
    if (count == cap) cut = static_cast<size_t>(i);
    UChar32 c;
    U8_NEXT(s, i, len, c);
    ++count;
  }
  // The cap counts characters before escaping, so entities can make the result longer: a "<" alone
  // becomes four characters.
  if (count <= cap) return escape_untrusted_text(text);
  std::string head(text.substr(0, cut));
  head += fmt::format("… [truncated: {} more characters]", count - cap);
  return escape_untrusted_text(head);
}

std::string format_utc_instant(int64_t unix_seconds) {
  // Years the calendar of the original tooling covers; beyond them the plain number.
  constexpr int64_t kMinYear = -262143, kMaxYear = 262142;
  const auto t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::to_string(unix_seconds);
  const int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  if (year < kMinYear || year > kMaxYear) return std::to_string(unix_seconds);
  std::string y;
  // Years 0 to 9999 take four digits; others get a sign and at least four digits, so year 12345
  // prints as "+12345" and year -44 as "-0044".
  if (year >= 0 && year <= 9999) {
    y = fmt::format("{:04}", year);
  } else {
    y = fmt::format("{}{:04}", year < 0 ? '-' : '+', year < 0 ? -year : year);
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", y, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string format_dictation_block(const Transcription& row,
                                   const std::vector<LabelledLine>& lines) {
  // Language is capped at 32 characters, the window title at 200 and each line's text at 4000; the
  // id and word count go in as numbers.
  std::string out =
      fmt::format("<dictation id=\"{}\" date=\"{}\" language=\"{}\" words=\"{}\" window=\"{}\">",
                  row.id, format_utc_instant(row.timestamp), truncate_chars(row.language, 32),
                  row.word_count, truncate_chars(row.app_context, 200));
  for (const auto& [label, text] : lines) {
    out += '\n';
    out += label;
    out += ": ";
    out += truncate_chars(text, 4000);
  }
  out += "\n</dictation>";
  return out;
}

std::string format_vocab_block(std::string_view kind, int64_t id, std::string_view key_label,
                               std::string_view key, std::string_view value_label,
                               std::string_view value) {
  return fmt::format("<{} id=\"{}\">\n{}: {}\n{}: {}\n</{}>", kind, id, key_label,
                     truncate_chars(key, 500), value_label, truncate_chars(value, 4000), kind);
}

std::string format_budgeted_list(const ListTexts& texts, const std::vector<std::string>& blocks,
                                 bool more) {
  std::string out(kDataPreamble);
  // The count is of every block passed in, including any that the budget later leaves out.
  out += fmt::format(fmt::runtime(texts.count_line), blocks.size(),
                     more ? texts.more_clause : std::string_view());
  size_t budget = kResponseBudget;
  size_t omitted = 0;
  for (const auto& block : blocks) {
    // A block too big for what is left is skipped, yet later smaller ones may still fit: with 100
    // bytes left and blocks of 150 and 80, the first is omitted and the second written.
    if (budget >= block.size()) {
      out += '\n';
      out += block;
      out += '\n';
      budget -= block.size();
    } else {
      ++omitted;
    }
  }
  if (omitted > 0) out += fmt::format(fmt::runtime(texts.footer), omitted);
  return out;
}

std::string format_dictation_blocks(const std::vector<Transcription>& rows, size_t limit,
                                    std::string_view empty_message, const ListTexts& texts,
                                    std::vector<LabelledLine> (*lines)(const Transcription&)) {
  if (rows.empty()) return std::string(empty_message);
  if (!lines) lines = text_line;
  // Callers fetch limit+1 rows: with limit 20, a 21st row sets `more` and is not shown, while 20
  // rows give no "more" clause.
  const bool more = rows.size() > limit;
  const size_t kept = more ? limit : rows.size();
  std::vector<std::string> blocks;
  blocks.reserve(kept);
  for (size_t i = 0; i < kept; ++i)
    blocks.push_back(format_dictation_block(rows[i], lines(rows[i])));
  return format_budgeted_list(texts, blocks, more);
}

}  // namespace sorv_lib::mcp
