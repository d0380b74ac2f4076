/*
 * Turns a Meeting into a PDF in two passes. layout_pdf builds the export blocks and cuts every
 * text down to what the Helvetica base fonts can show in WinAnsi encoding. It then lays the blocks
 * out top-down in millimetres on A4 pages through PdfLayout, which breaks a page when the cursor
 * would pass the bottom margin; footers with the title and "page n of m" are added once the page
 * count is known. export_pdf then draws each page's recorded operations with libharu, shapes first
 * and texts over them, and reads the saved document back into a string. libharu errors are caught
 * by a handler and checked after each step.
 */
#include "meeting/pdf.h"

#include <hpdf.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "ground/text.h"

namespace sorv_lib::meeting {

namespace {

// ---- characters ----

struct Fallback {
  // An inclusive range of code points that share one replacement; an empty replacement drops the
  // character.
  char32_t from;
  char32_t to;
  std::string_view replacement;
};

// Replacements for characters the base fonts lack, consulted before `is_winansi`.
constexpr Fallback kFallbacks[] = {
    // Invisible and formatting characters are dropped (the soft hyphen too).
    {0x00AD, 0x00AD, ""},
    {0x061C, 0x061C, ""},
    {0x180E, 0x180E, ""},
    {0x200B, 0x200F, ""},
    {0x202A, 0x202E, ""},
    {0x2060, 0x2064, ""},
    {0x2066, 0x206F, ""},
    {0xFE00, 0xFE0F, ""},
    {0xFEFF, 0xFEFF, ""},
    {0xE0000, 0xE007F, ""},
    {0xE0100, 0xE01EF, ""},
    // Letters without a decomposition.
    {0x0110, 0x0110, "D"},
    {0x0111, 0x0111, "d"},
    {0x0126, 0x0126, "H"},
    {0x0127, 0x0127, "h"},
    {0x0131, 0x0131, "i"},
    {0x0141, 0x0141, "L"},
    {0x0142, 0x0142, "l"},
    {0x014A, 0x014A, "N"},
    {0x014B, 0x014B, "n"},
    {0x0166, 0x0166, "T"},
    {0x0167, 0x0167, "t"},
    // Primes, quotation marks and dashes.
    {0x02B9, 0x02B9, "'"},
    {0x02C8, 0x02C8, "'"},
    {0x2032, 0x2032, "'"},
    {0x2035, 0x2035, "'"},
    {0x02BA, 0x02BA, "\""},
    {0x2033, 0x2033, "\""},
    {0x2036, 0x2036, "\""},
    {0x02BB, 0x02BB, "‘"},
    {0x201B, 0x201B, "‘"},
    {0x02BC, 0x02BC, "’"},
    {0x2010, 0x2012, "-"},
    {0x2043, 0x2043, "-"},
    {0x2212, 0x2212, "-"},
    {0xFE63, 0xFE63, "-"},
    {0xFF0D, 0xFF0D, "-"},
    {0x2015, 0x2015, "—"},
    {0xFE58, 0xFE58, "—"},
    {0x201F, 0x201F, "“"},
    // Bullets and dots.
    {0x2023, 0x2023, "•"},
    {0x204C, 0x204D, "•"},
    {0x25A0, 0x25A0, "•"},
    {0x25AA, 0x25AA, "•"},
    {0x25CF, 0x25CF, "•"},
    {0x25FC, 0x25FC, "•"},
    {0x25FE, 0x25FE, "•"},
    {0x29BF, 0x29BF, "•"},
    {0x2027, 0x2027, "·"},
    {0x2219, 0x2219, "·"},
    {0x22C5, 0x22C5, "·"},
    {0x25E6, 0x25E6, "·"},
    {0x30FB, 0x30FB, "·"},
    {0x2034, 0x2034, "'''"},
    {0x2044, 0x2044, "/"},
    {0x2215, 0x2215, "/"},
    {0x204E, 0x204E, "*"},
    {0x2217, 0x2217, "*"},
    // Currency signs become their codes.
    {0x20A9, 0x20A9, "KRW "},
    {0x20AA, 0x20AA, "ILS "},
    {0x20B1, 0x20B1, "PHP "},
    {0x20B4, 0x20B4, "UAH "},
    {0x20B9, 0x20B9, "INR "},
    {0x20BA, 0x20BA, "TRY "},
    {0x20BD, 0x20BD, "RUB "},
    {0x20BF, 0x20BF, "BTC "},
    {0x2117, 0x2117, "(P)"},
    // Arrows and mathematical signs.
    {0x2190, 0x2190, "<-"},
    {0x21E6, 0x21E6, "<-"},
    {0x2192, 0x2192, "->"},
    {0x21E8, 0x21E8, "->"},
    {0x2794, 0x2794, "->"},
    {0x279C, 0x279C, "->"},
    {0x27A1, 0x27A1, "->"},
    {0x2194, 0x2194, "<->"},
    {0x21D2, 0x21D2, "=>"},
    {0x21D4, 0x21D4, "<=>"},
    {0x2216, 0x2216, "\\"},
    {0x2236, 0x2236, ":"},
    {0x223C, 0x223C, "~"},
    {0x2243, 0x2243, "~"},
    {0x2245, 0x2245, "~"},
    {0x2248, 0x2248, "~"},
    {0x2260, 0x2260, "!="},
    {0x2264, 0x2264, "<="},
    {0x2A7D, 0x2A7D, "<="},
    {0x2265, 0x2265, ">="},
    {0x2A7E, 0x2A7E, ">="},
    {0x226A, 0x226A, "<<"},
    {0x226B, 0x226B, ">>"},
    {0x22EF, 0x22EF, "…"},
    // Check boxes and long dashes.
    {0x2610, 0x2610, "[ ]"},
    {0x2611, 0x2612, "[x]"},
    {0x2E3A, 0x2E3A, "——"},
    {0x2E3B, 0x2E3B, "———"},
    {0x2E42, 0x2E42, "„"},
};

// Windows-1252 bytes 0x80-0x9F (0 where the code page leaves a hole).
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// U8_APPEND writes one to four bytes. A value that is not a valid code point sets `error`, and
// nothing is appended, so such a value is dropped.
void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::size_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
  if (!error) out.append(buf, n);
}

// The code points of a UTF-8 text; invalid bytes become U+FFFD.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c;
    // U8_NEXT moves `i` past each sequence and yields a negative value for ill-formed bytes. The
    // reserve by byte count is enough, since there are never more code points than bytes.
    U8_NEXT(text.data(), i, text.size(), c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

// When normalizing fails, the input comes back unchanged and sanitizing goes on with it.
std::string normalize(std::string_view text, const icu::Normalizer2& form) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString normalized = form.normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size())), status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

// ICU's shared instances; the references are not owned and are never freed here.
const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  return *icu::Normalizer2::getNFCInstance(status);
}
const icu::Normalizer2& nfkd() {
  UErrorCode status = U_ZERO_ERROR;
  return *icu::Normalizer2::getNFKDInstance(status);
}

// Decides whether a character the fonts cannot show leaves a "?" behind. Letters (the Alphabetic
// property) and numbers of every kind do; punctuation and symbols vanish.
bool alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Any mark of general category M (nonspacing, spacing or enclosing). NFKD splits these from their
// base letters, and they are then dropped.
bool combining_mark(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

// Uses the root locale, so the result never depends on the user's locale. Full case mapping can
// lengthen text, e.g. "ß" becomes "SS".
std::string upper_case(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// ---- layout ----

constexpr float kMmToPt = 72.0f / 25.4f;
// A4 in points: 210 × 72 / 25.4 by 297 × 72 / 25.4.
constexpr float kPageWidthPt = 595.2756f;
constexpr float kPageHeightPt = 841.8898f;
// Layout coordinates are millimetres from the bottom-left corner, with y growing upward as in PDF.
// The text area runs from y 277 down to 22 (255 mm) and from x 20 to 190 (170 mm).
constexpr float kTop = 277;
constexpr float kBottom = 22;
constexpr float kLeft = 20;
constexpr float kRight = 190;
// The footer baseline sits below the bottom margin, so page breaks never have to make room for it.
constexpr float kFooterBaseline = 11;

// RGB components in 0..1, the range libharu's SetRGB calls take.
constexpr PdfColour kAccent{0.486f, 0.227f, 0.929f};
constexpr PdfColour kMuted{0.45f, 0.45f, 0.52f};
constexpr PdfColour kInk{0.1f, 0.09f, 0.14f};
constexpr PdfColour kBody{0.2f, 0.2f, 0.24f};
constexpr PdfColour kDivider{0.86f, 0.85f, 0.9f};
constexpr PdfColour kCallout{0.96f, 0.95f, 1.0f};

float line_height(float size) {
  return size * 25.4f / 72.0f * 1.5f;
}

// Every character is taken as 0.52 em wide, in mm. At 10 pt that is about 1.83 mm, so a 170-mm
// line holds 92 characters.
float char_width(float size) {
  return size * 0.52f * 25.4f / 72.0f;
}

// Records drawing operations per page instead of drawing at once, so the page count is known
// before the footers are written. `y` is the top of the next line; `pages` holds the finished
// pages and `current` the one being filled.
class PdfLayout {
 public:
  std::vector<PdfPage> pages;
  PdfPage current;
  float y = kTop;

  // An empty current page is not pushed, so a break at the top of a page adds no blank page; the
  // cursor always returns to the top.
  void new_page() {
    if (!current.empty()) {
      pages.push_back(std::move(current));
      current.clear();
    }
    y = kTop;
  }

  // `baseline` is the text's baseline in mm; the text is stored as given and sanitized again when
  // drawn.
  void text(float x, float baseline, float size, bool bold, PdfColour colour, std::string text) {
    PageOp op;
    op.kind = PageOp::Kind::Text;
    op.x = x;
    op.y = baseline;
    op.size = size;
    op.bold = bold;
    op.colour = colour;
    op.text = std::move(text);
    current.push_back(std::move(op));
  }

  // (x, y0) is the lower-left corner. A fill and a stroke may each be absent, and draw_page fills
  // before it strokes.
  void rect(float x, float y0, float width, float height, std::optional<PdfColour> fill,
            std::optional<PdfColour> stroke = std::nullopt, float line_width = 0) {
    PageOp op;
    op.kind = PageOp::Kind::Rect;
    op.x = x;
    op.y = y0;
    op.width = width;
    op.height = height;
    op.fill = fill;
    op.stroke = stroke;
    op.line_width = line_width;
    current.push_back(std::move(op));
  }

  // A horizontal line at height `at` from x1 to x2.
  void rule(float x1, float x2, float at, PdfColour colour, float line_width) {
    PageOp op;
    op.kind = PageOp::Kind::Rule;
    op.x = x1;
    op.x2 = x2;
    op.y = at;
    op.colour = colour;
    op.line_width = line_width;
    current.push_back(std::move(op));
  }

  // One line at the cursor, breaking the page first when it would go below the margin; the
  // line's baseline.
  float place_line(float x, float size, bool bold, PdfColour colour, std::string line) {
    const float h = line_height(size);
    // The break is skipped on an empty page, so an empty page always takes the line even when it
    // does not fit.
    if (y - h < kBottom && !current.empty()) new_page();
    // The baseline sits 0.78 of the line height below the cursor. At the top (277) a 10-pt line
    // gets baseline 272.87, and the cursor moves to 271.71.
    const float baseline = y - 0.78f * h;
    text(x, baseline, size, bold, colour, std::move(line));
    y -= h;
    return baseline;
  }

  void wrap_lines(float size, bool bold, PdfColour colour, std::string_view text) {
    // Always full width (170 mm) from the left margin, each wrapped line placed in turn.
    for (auto& line : wrap_text(text, size, 170)) place_line(kLeft, size, bold, colour, line);
  }
};

// A 14 × 1.4 mm accent bar, then an 8-pt muted label, then the title at 20 pt bold over as many
// lines as it needs. The label text is not sanitized here, but draw_page sanitizes every text when
// drawing.
void lay_out_title(PdfLayout& l, const ExportBlock& block, const ExportTexts& texts) {
  l.rect(kLeft, l.y - 1.4f, 14, 1.4f, kAccent);
  l.y -= 5;
  l.place_line(kLeft, 8, true, kMuted,
               fmt::format("SORVANEL · {}", upper_case(texts.document_label)));
  l.y -= 1;
  l.wrap_lines(20, true, kInk, block.text);
}

// The meta line, then a full-width divider, with space before and after.
void lay_out_meta(PdfLayout& l, const ExportBlock& block) {
  l.y -= 0.5f;
  l.place_line(kLeft, 10, false, kMuted, block.text);
  l.y -= 3;
  l.rule(kLeft, kRight, l.y, kDivider, 0.3f);
  l.y -= 6;
}

// The transcript's heading starts a page of its own.
void lay_out_heading(PdfLayout& l, const ExportBlock& block, std::string_view transcript_heading) {
  // Compares sanitized texts, as layout_pdf sanitizes both the heading and the blocks.
  if (block.text == transcript_heading && !l.current.empty()) l.new_page();
  if (!l.current.empty()) {
    l.y -= 7;
    // Room for the heading and two lines below it.
    if (l.y - 21.727083f < kBottom) l.new_page();
  }
  l.place_line(kLeft, 12.5f, true, kInk, block.text);
  l.y -= 1.2f;
  l.rule(kLeft, kRight, l.y, kDivider, 0.3f);
  l.y -= 3.2f;
}

// Right under a heading, plain text; elsewhere a callout box, unless it would not fit a page.
void lay_out_paragraph(PdfLayout& l, const ExportBlock& block, bool after_heading) {
  // Plain 10-pt text at full width, which may break across pages.
  if (after_heading) {
    l.wrap_lines(10, false, kBody, block.text);
    l.y -= 2.4f;
    return;
  }
  // Wrapped to 161 mm so the text, inset to x 24.5, fits inside the 170-mm box. The box height is
  // the lines plus 4.5 mm above and below; three lines give 3 × 5.56 + 9 = 25.67 mm.
  const auto lines = wrap_text(block.text, 10.5f, 161);
  const float box = static_cast<float>(lines.size()) * line_height(10.5f) + 9;
  // A box over 255 mm could not fit even the whole text area (277 − 22), so the text is set plain
  // and may break across pages.
  if (box > 255) {
    l.wrap_lines(10.5f, false, kBody, block.text);
    l.y -= 2;
    return;
  }
  float bottom = l.y - box;
  // The box moves to a new page as a whole; on an empty page it is placed anyway.
  if (bottom < kBottom && !l.current.empty()) {
    l.new_page();
    bottom = l.y - box;
  }
  l.rect(kLeft, bottom, 170, box, kCallout);
  l.y -= 4.5f;
  for (const auto& line : lines) l.place_line(24.5f, 10.5f, false, kBody, line);
  l.y -= 4.5f;
  l.y -= 2;
}

// A numbered item, with its count at the right when it has one, kept on one page.
void lay_out_numbered_item(PdfLayout& l, const ExportBlock& block) {
  // Wrapped to 148 mm: the text starts at x 28 and leaves room for the count at the right margin.
  const auto lines = wrap_text(block.text, 10.5f, 148);
  // The whole item, its lines plus 2.4 mm of spacing, moves to a new page when it would pass the
  // margin.
  if (l.y - (static_cast<float>(lines.size()) * line_height(10.5f) + 2.4f) < kBottom &&
      !l.current.empty()) {
    l.new_page();
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const float baseline = l.place_line(28, 10.5f, false, kBody, lines[i]);
    if (i != 0) continue;
    // The number (bold, accent) and the count share the first line's baseline. The count is
    // right-aligned to x 190 by its estimated width.
    l.text(kLeft, baseline, 10.5f, true, kAccent, fmt::format("{}.", *block.number));
    if (block.count) {
      const std::string count = fmt::format("{}×", *block.count);
      l.text(kRight - pdf_text_width(count, 9.5f), baseline, 9.5f, false, kMuted, count);
    }
  }
  l.y -= 1.1f;
  l.rule(28, kRight, l.y, kDivider, 0.2f);
  l.y -= 1.3f;
}

// A bullet, or a check box under the action items' heading, kept on one page.
void lay_out_bullet_item(PdfLayout& l, const ExportBlock& block, bool check_box) {
  // A check box needs a wider indent (7.5 mm) than a bullet (6 mm); both wrap to the rest of the
  // 170 mm.
  const float indent = check_box ? 7.5f : 6;
  const auto lines = wrap_text(block.text, 10.5f, 170 - indent);
  if (l.y - (static_cast<float>(lines.size()) * line_height(10.5f) + 1.6f) < kBottom &&
      !l.current.empty()) {
    l.new_page();
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const float baseline = l.place_line(kLeft + indent, 10.5f, false, kBody, lines[i]);
    if (i != 0) continue;
    if (check_box) {
      // A 3.4-mm outlined square for a check box, or a 1.6-mm filled accent square for a bullet,
      // placed from the first line's baseline.
      l.rect(20.6f, baseline - 0.5f, 3.4f, 3.4f, std::nullopt, kMuted, 0.3f);
    } else {
      l.rect(21.3f, baseline + 0.8f, 1.6f, 1.6f, kAccent);
    }
  }
  l.y -= check_box ? 2.0f : 1.6f;
}

// A speaker's label and what they said.
void lay_out_labeled(PdfLayout& l, const ExportBlock& block) {
  // The label's height and the first line's add up as line_height(8.5) + line_height(10) =
  // 4.497917 + 5.291667.
  const auto lines = wrap_text(block.text, 10, 170);
  // Room for the speaker label and its first line.
  if (l.y - 9.789583f < kBottom && !l.current.empty()) l.new_page();
  l.place_line(kLeft, 8.5f, true, kMuted, upper_case(block.label));
  // Raises the cursor 0.8 mm so the speech sits close under its label.
  l.y += 0.8f;
  for (const auto& line : lines) l.place_line(kLeft, 10, false, kBody, line);
  l.y -= 2.4f;
}

// `heading` and `after_heading` carry state from block to block. The last heading's text makes
// list items under the action items heading into check boxes, and a block with a number becomes a
// numbered item.
void lay_out_block(PdfLayout& l, const ExportBlock& block, const ExportTexts& texts,
                   std::string_view transcript_heading, std::string_view action_items_heading,
                   std::string& heading, bool& after_heading) {
  switch (block.kind) {
    case ExportBlock::Kind::Title:
      lay_out_title(l, block, texts);
      break;
    case ExportBlock::Kind::Meta:
      lay_out_meta(l, block);
      break;
    case ExportBlock::Kind::Heading:
      lay_out_heading(l, block, transcript_heading);
      heading = block.text;
      after_heading = true;
      break;
    case ExportBlock::Kind::Paragraph:
      lay_out_paragraph(l, block, after_heading);
      break;
    case ExportBlock::Kind::ListItem:
      if (block.number) {
        lay_out_numbered_item(l, block);
      } else {
        lay_out_bullet_item(l, block, heading == action_items_heading);
      }
      break;
    case ExportBlock::Kind::Labeled:
      lay_out_labeled(l, block);
      break;
  }
}

// ---- drawing ----

struct PdfError {
  // The first libharu error of the document; HPDF_OK while none has occurred.
  HPDF_STATUS code = HPDF_OK;
};

// Keeps only the first error, so the code reported is the cause and not its later consequences.
void HPDF_STDCALL on_pdf_error(HPDF_STATUS error, HPDF_STATUS, void* user) {
  auto* state = static_cast<PdfError*>(user);
  if (state->code == HPDF_OK) state->code = error;
}

// Coordinates are converted from mm to points here. All shapes are drawn before BeginText, because
// PDF does not allow path operators inside a text object.
void draw_page(HPDF_Page page, const PdfPage& ops, HPDF_Font regular, HPDF_Font bold) {
  HPDF_Page_SetWidth(page, kPageWidthPt);
  HPDF_Page_SetHeight(page, kPageHeightPt);
  for (const auto& op : ops) {
    if (op.kind == PageOp::Kind::Rect) {
      if (op.fill) {
        HPDF_Page_SetRGBFill(page, op.fill->r, op.fill->g, op.fill->b);
        HPDF_Page_Rectangle(page, op.x * kMmToPt, op.y * kMmToPt, op.width * kMmToPt,
                            op.height * kMmToPt);
        HPDF_Page_Fill(page);
      }
      if (op.stroke) {
        HPDF_Page_SetRGBStroke(page, op.stroke->r, op.stroke->g, op.stroke->b);
        HPDF_Page_SetLineWidth(page, op.line_width * kMmToPt);
        HPDF_Page_Rectangle(page, op.x * kMmToPt, op.y * kMmToPt, op.width * kMmToPt,
                            op.height * kMmToPt);
        HPDF_Page_Stroke(page);
      }
    } else if (op.kind == PageOp::Kind::Rule) {
      HPDF_Page_SetRGBStroke(page, op.colour.r, op.colour.g, op.colour.b);
      HPDF_Page_SetLineWidth(page, op.line_width * kMmToPt);
      HPDF_Page_MoveTo(page, op.x * kMmToPt, op.y * kMmToPt);
      HPDF_Page_LineTo(page, op.x2 * kMmToPt, op.y * kMmToPt);
      HPDF_Page_Stroke(page);
    }
  }
  // Texts are drawn over the shapes, in one text section.
  HPDF_Page_BeginText(page);
  std::optional<PdfColour> colour;
  for (const auto& op : ops) {
    if (op.kind != PageOp::Kind::Text) continue;
    // The fill colour is set only when it changes. The optional starts empty, so the first text
    // always sets it, even after the shapes changed the fill.
    if (colour != op.colour) {
      HPDF_Page_SetRGBFill(page, op.colour.r, op.colour.g, op.colour.b);
      colour = op.colour;
    }
    HPDF_Page_SetFontAndSize(page, op.bold ? bold : regular, op.size);
    // Each text is sanitized again and encoded to one byte per character, as both fonts use
    // WinAnsiEncoding.
    const std::string bytes = to_windows_1252(winansi_sanitize(op.text));
    HPDF_Page_TextOut(page, op.x * kMmToPt, op.y * kMmToPt, bytes.c_str());
  }
  HPDF_Page_EndText(page);
}

}  // namespace

// True for printable ASCII, for 0xA0-0xFF, and for the code points the table maps into 0x80-0x9F.
// Tab, newline and other control characters are not included.
bool is_winansi(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return true;
  for (char32_t high : kCp1252High) {
    if (high != 0 && high == c) return true;
  }
  return false;
}

// The first range that holds the character wins; nullopt means the table has no entry.
std::optional<std::string_view> winansi_fallback(char32_t c) {
  for (const auto& f : kFallbacks) {
    if (c >= f.from && c <= f.to) return f.replacement;
  }
  return std::nullopt;
}

// NFC composes first, so "e" plus a combining accent is kept as one WinAnsi letter. A character
// outside WinAnsi goes through NFKD with its marks dropped: "ő" becomes "o" and "ﬁ" becomes "fi".
// An unshowable letter such as a CJK one becomes "?", and a symbol such as ✓ vanishes.
std::string winansi_sanitize(std::string_view text) {
  const std::u32string chars = code_points(normalize(text, nfc()));
  std::string out;
  out.reserve(text.size());
  bool swallow_space = false;
  for (char32_t c : chars) {
    // Each whitespace character, newline and tab included, becomes one space; runs are not
    // collapsed.
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      if (swallow_space) {
        swallow_space = false;
      } else {
        out += ' ';
      }
      continue;
    }
    const std::size_t before = out.size();
    if (auto replacement = winansi_fallback(c)) {
      out += *replacement;
    } else if (is_winansi(c)) {
      append_utf8(out, c);
    } else {
      std::string one;
      append_utf8(one, c);
      for (char32_t d : code_points(normalize(one, nfkd()))) {
        if (combining_mark(d)) continue;
        if (auto replacement = winansi_fallback(d)) {
          out += *replacement;
        } else if (is_winansi(d)) {
          append_utf8(out, d);
        } else if (alphanumeric(d)) {
          out += '?';
        }
      }
    }
    // A character that vanished takes one of the spaces around it along.
    swallow_space = out.size() == before && (out.empty() || out.back() == ' ');
  }
  // A character that vanished after a trailing space takes that space too, so "done ✓" gives
  // "done".
  if (swallow_space && !out.empty()) out.pop_back();
  return out;
}

// Expects sanitized text. Code points below 0x80 and 0xA0-0xFF are copied as bytes, those in the
// table become 0x80 plus their index, and any other code point is dropped.
std::string to_windows_1252(std::string_view sanitized) {
  std::string out;
  out.reserve(sanitized.size());
  for (char32_t c : code_points(sanitized)) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    for (int i = 0; i < 32; ++i) {
      if (kCp1252High[i] != 0 && kCp1252High[i] == c) {
        out += static_cast<char>(0x80 + i);
        break;
      }
    }
  }
  return out;
}

float pdf_text_width(std::string_view text, float size) {
  // The same per-character estimate as the layout, counted with text_chars.
  return static_cast<float>(text_chars(text)) * char_width(size);
}

std::vector<std::string> wrap_text(std::string_view text, float size, float width) {
  // The line limit in code points is floor(width / char_width), but never under 12; 170 mm at 10
  // pt gives 92.
  const auto max_chars =
      std::max<std::size_t>(12, static_cast<std::size_t>(std::floor(width / char_width(size))));
  std::vector<std::string> lines;
  std::u32string line;
  const auto flush = [&] {
    std::string utf8;
    for (char32_t c : line) append_utf8(utf8, c);
    lines.push_back(std::move(utf8));
    line.clear();
  };
  const std::u32string chars = code_points(text);
  std::size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && u_isUWhiteSpace(static_cast<UChar32>(chars[i]))) ++i;
    if (i == chars.size()) break;
    std::size_t end = i;
    while (end < chars.size() && !u_isUWhiteSpace(static_cast<UChar32>(chars[end]))) ++end;
    std::u32string word = chars.substr(i, end - i);
    i = end;
    // A word longer than a line is cut into full-width pieces, each on its own line. Its last
    // piece stays open, so the next word can join it.
    if (word.size() > max_chars) {
      if (!line.empty()) flush();
      std::size_t at = 0;
      for (; word.size() - at > max_chars; at += max_chars) {
        line = word.substr(at, max_chars);
        flush();
      }
      line = word.substr(at);
    } else if (!line.empty()) {
      // A word joins the line when the line, a space and the word fit: 80 + 1 + 11 = 92 fits at 10
      // pt, and one more character breaks.
      if (line.size() + 1 + word.size() > max_chars) {
        flush();
        line = std::move(word);
      } else {
        line += U' ';
        line += word;
      }
    } else {
      line = std::move(word);
    }
  }
  // Empty or whitespace-only text still yields one empty line, so every block takes at least one
  // line.
  if (!line.empty() || lines.empty()) flush();
  return lines;
}

std::vector<PdfPage> layout_pdf(const Meeting& meeting, const ExportTexts& chosen,
                                const platform::Clock& clock) {
  // The base fonts cannot show Japanese: such a document is written with the English texts.
  const ExportTexts& texts = chosen.code == "ja" ? english_export_texts() : chosen;
  auto blocks = build_export_document(meeting, texts, clock);
  // The headings are sanitized like the block texts, so the equality tests in the layout compare
  // like with like.
  const std::string transcript_heading = winansi_sanitize(texts.transcript_heading);
  const std::string action_items_heading = winansi_sanitize(texts.action_items_heading);
  for (auto& block : blocks) {
    block.text = winansi_sanitize(block.text);
    block.label = winansi_sanitize(block.label);
  }

  PdfLayout layout;
  std::string heading;
  bool after_heading = false;
  for (const auto& block : blocks) {
    lay_out_block(layout, block, texts, transcript_heading, action_items_heading, heading,
                  after_heading);
  }
  // The last page is always pushed, even when empty, so the document has at least one page and the
  // footer loop has a page to number.
  layout.pages.push_back(std::move(layout.current));

  // Footers: the title (at most 70 characters) and the page number.
  const std::string title = winansi_sanitize(meeting.title);
  // A title over 70 characters is cut to 70 by utf8_prefix, with "…" added.
  const std::string footer_title = text_chars(title) > 70 ? utf8_prefix(title, 70) + "…" : title;
  const std::size_t total = layout.pages.size();
  for (std::size_t n = 0; n < total; ++n) {
    std::string page_of(texts.page_of);
    // With three pages, page 2 gets "2" for {n} and "3" for {m}.
    page_of.replace(page_of.find("{n}"), 3, std::to_string(n + 1));
    page_of.replace(page_of.find("{m}"), 3, std::to_string(total));
    // The footer is built in a scratch PdfLayout to reuse text(), and its operations are moved
    // onto the finished page.
    PdfLayout footer;
    footer.text(kLeft, kFooterBaseline, 8, false, kMuted, footer_title);
    footer.text(kRight - pdf_text_width(page_of, 8), kFooterBaseline, 8, false, kMuted, page_of);
    for (auto& op : footer.current) layout.pages[n].push_back(std::move(op));
  }
  return std::move(layout.pages);
}

Result<std::string> export_pdf(const Meeting& meeting, const ExportTexts& texts,
                               const platform::Clock& clock) {
  const auto pages = layout_pdf(meeting, texts, clock);

  PdfError error;
  // The document is freed by HPDF_Free on every return path.
  std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, decltype(&HPDF_Free)> pdf(
      HPDF_New(on_pdf_error, &error), &HPDF_Free);
  if (!pdf) return fail(AppError::other("pdf: the document could not be created"));
  // Reports the first recorded code as "0x" plus four hex digits.
  const auto failed = [&] {
    return fail(AppError::other(fmt::format("pdf: {:#06x}", error.code)));
  };

  // The title keeps every character: it goes through the UTF-8 encoder.
  HPDF_UseUTFEncodings(pdf.get());
  HPDF_SetCurrentEncoder(pdf.get(), "UTF-8");
  HPDF_SetInfoAttr(pdf.get(), HPDF_INFO_TITLE, meeting.title.c_str());

  // Both fonts use WinAnsiEncoding, matching the bytes draw_page produces. Font errors come
  // through the handler, hence the check right after.
  HPDF_Font regular = HPDF_GetFont(pdf.get(), "Helvetica", "WinAnsiEncoding");
  HPDF_Font bold = HPDF_GetFont(pdf.get(), "Helvetica-Bold", "WinAnsiEncoding");
  if (error.code != HPDF_OK) return failed();
  for (const auto& ops : pages) {
    HPDF_Page page = HPDF_AddPage(pdf.get());
    if (!page) return failed();
    draw_page(page, ops, regular, bold);
    if (error.code != HPDF_OK) return failed();
  }

  // Saves to libharu's memory stream, then sizes the string and rewinds to read it back in chunks
  // until EOF. The final resize keeps only the bytes actually read.
  if (HPDF_SaveToStream(pdf.get()) != HPDF_OK) return failed();
  std::string bytes(HPDF_GetStreamSize(pdf.get()), '\0');
  HPDF_ResetStream(pdf.get());
  std::size_t at = 0;
  while (at < bytes.size()) {
    HPDF_UINT32 size = static_cast<HPDF_UINT32>(bytes.size() - at);
    const HPDF_STATUS status =
        HPDF_ReadFromStream(pdf.get(), reinterpret_cast<HPDF_BYTE*>(bytes.data() + at), &size);
    at += size;
    if (status == HPDF_STREAM_EOF) break;
    if (status != HPDF_OK) return failed();
  }
  bytes.resize(at);
  return bytes;
}

}  // namespace sorv_lib::meeting
