// The DOCX writer of the meeting export: a minimal WordprocessingML package with three parts
// ([Content_Types].xml, _rels/.rels, word/document.xml) and direct formatting on every
// paragraph, zipped in memory by libzip with fixed entry times, so the same meeting gives the
// same bytes. Texts keep their full Unicode content. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ground/error.h"
#include "meeting/export.h"
#include "platform/clock.h"

namespace sorv_lib::meeting {

struct DocxRun {
  std::string text;
  bool bold = false;
};

// The five XML special characters as entities ("&" first). Characters that XML 1.0 does not
// allow (C0 controls but tab, line feed and carriage return; U+FFFE, U+FFFF) are dropped, so
// a reader can always open the document.
std::string xml_escape(std::string_view text);
// One paragraph; `size` in half-points, `indent` and `space_before` in twentieths of a point.
std::string docx_paragraph(const std::vector<DocxRun>& runs, int size, int indent,
                           int space_before);
// The body XML of the meeting (the content of "word/document.xml").
std::string docx_document_xml(const Meeting& meeting, const ExportTexts& texts,
                              const platform::Clock& clock);

// The package. A failure of the ZIP writer is "docx: " and its message.
Result<std::string> export_docx(const Meeting& meeting, const ExportTexts& texts,
                                const platform::Clock& clock);

}  // namespace sorv_lib::meeting
