// The PDF writer of the meeting export: an A4 layout of our own (positions in millimetres,
// widths estimated from character counts, explicit page breaks, a small palette) drawn in
// the base fonts Helvetica and Helvetica-Bold through libHaru. The base fonts carry only
// Windows-1252, so every text passes through `winansi_sanitize` before it is laid out and
// again before it is drawn. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ground/error.h"
#include "meeting/export.h"
#include "platform/clock.h"

namespace sorv_lib::meeting {

// Windows-1252 has the character (printable ASCII, U+00A0-U+00FF and the 27 characters at
// 0x80-0x9F).
bool is_winansi(char32_t c);
// The replacement of a character the fonts lack (possibly empty: the character is dropped);
// none when there is no entry.
std::optional<std::string_view> winansi_fallback(char32_t c);
// The text made of Windows-1252 characters only: white space becomes spaces, the fallback
// table replaces, other characters lose their accents, letters of other scripts become "?",
// and symbols without an entry vanish with one of the spaces around them.
std::string winansi_sanitize(std::string_view text);
// The Windows-1252 bytes of a sanitized text.
std::string to_windows_1252(std::string_view sanitized);

// Estimated width in millimetres: characters times size × 0.52 × 25.4 / 72.
float pdf_text_width(std::string_view text, float size);
// Lines of at most floor(width / character width) characters (at least 12); a word longer
// than a line is cut; a text without words is one empty line.
std::vector<std::string> wrap_text(std::string_view text, float size, float width);

struct PdfColour {
  float r = 0, g = 0, b = 0;
  bool operator==(const PdfColour&) const = default;
};

// One drawing operation; coordinates in millimetres from the bottom-left corner.
struct PageOp {
  enum class Kind { Text, Rect, Rule };
  Kind kind = Kind::Text;
  float x = 0;  // Text, Rect; Rule: x1
  float y = 0;  // Text: baseline; Rect: lower edge; Rule: its height
  // Text
  bool bold = false;
  float size = 0;
  std::string text;
  PdfColour colour;  // Text and Rule
  // Rect
  float width = 0, height = 0;
  std::optional<PdfColour> fill;
  std::optional<PdfColour> stroke;
  float line_width = 0;  // Rect stroke and Rule, in millimetres
  // Rule
  float x2 = 0;
};
using PdfPage = std::vector<PageOp>;

// The laid-out pages of a meeting, footers included (Japanese uses the English texts).
std::vector<PdfPage> layout_pdf(const Meeting& meeting, const ExportTexts& texts,
                                const platform::Clock& clock);

// The PDF file. A failure of the PDF library is "pdf: " and its error code.
Result<std::string> export_pdf(const Meeting& meeting, const ExportTexts& texts,
                               const platform::Clock& clock);

}  // namespace sorv_lib::meeting
