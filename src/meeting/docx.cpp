/*
 * Turns a meeting into a DOCX package held in memory. build_export_document gives the blocks,
 * docx_paragraph turns each into a WordprocessingML paragraph with fixed run and paragraph
 * properties, and xml_escape cleans every text on the way in. export_docx then zips the three
 * parts in a fixed order with fixed compression, entry times and file modes. It reads the finished
 * archive back out of libzip's buffer source.
 */
#include "meeting/docx.h"

#include <unicode/utf8.h>
#include <zip.h>

#include <memory>

#include <fmt/format.h>

namespace sorv_lib::meeting {

namespace {

constexpr std::string_view kDeclaration =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

constexpr std::string_view kContentTypes =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(</Types>)";

constexpr std::string_view kRelationships =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";

constexpr std::string_view kDocumentOpen =
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
constexpr std::string_view kDocumentClose = R"(</w:body></w:document>)";

// DOS date of 1980-01-01 (year 0 from 1980, month 1, day 1) and time 00:00:00.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;

// True for characters XML 1.0 allows: of the C0 range only tab, line feed and carriage return, and
// above it everything except U+FFFE and U+FFFF.
bool xml_allowed(UChar32 c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c != 0xFFFE && c != 0xFFFF;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

}  // namespace

// Decodes one code point at a time so that multi-byte characters are copied whole. Ill-formed
// UTF-8 (U8_NEXT gives a negative value) is dropped, as are characters xml_allowed rejects.
std::string xml_escape(std::string_view text) {
  std::string out;
  // Leaves about one extra byte per eight input bytes for entities.
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    UChar32 c;
    U8_NEXT(text.data(), i, text.size(), c);
    if (c < 0 || !xml_allowed(c)) continue;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // Copies the original bytes of the character, from `at` up to the advanced `i`.
        out.append(text.substr(at, i - at));
    }
  }
  return out;
}

std::string docx_paragraph(const std::vector<DocxRun>& runs, int size, int indent,
                           int space_before) {
  std::string body;
  for (const auto& run : runs) {
    // Each run gets its own properties: bold is present or absent, and the font size is shared by
    // the whole paragraph. xml:space keeps leading and trailing spaces, such as the one in "Label:
    // ".
    body += fmt::format(
        R"(<w:r><w:rPr>{}<w:sz w:val="{}"/></w:rPr><w:t xml:space="preserve">{}</w:t></w:r>)",
        run.bold ? "<w:b/>" : "", size, xml_escape(run.text));
  }
  // Space after is always 120 twentieths (6 pt); only the space before and the left indent vary.
  return fmt::format(
      R"(<w:p><w:pPr><w:spacing w:before="{}" w:after="120"/><w:ind w:left="{}"/></w:pPr>{}</w:p>)",
      space_before, indent, body);
}

std::string docx_document_xml(const Meeting& meeting, const ExportTexts& texts,
                              const platform::Clock& clock) {
  std::string xml(kDeclaration);
  xml += kDocumentOpen;
  for (const auto& b : build_export_document(meeting, texts, clock)) {
    switch (b.kind) {
      case ExportBlock::Kind::Title:
        // Sizes are in half-points: 36 is 18 pt for the title, 26 is 13 pt for headings, 22 is 11
        // pt for body text and 20 is 10 pt for the meta line.
        xml += docx_paragraph({{b.text, true}}, 36, 0, 0);
        break;
      case ExportBlock::Kind::Meta:
        xml += docx_paragraph({{b.text, false}}, 20, 0, 0);
        break;
      case ExportBlock::Kind::Heading:
        xml += docx_paragraph({{b.text, true}}, 26, 0, 320);
        break;
      case ExportBlock::Kind::Paragraph:
        xml += docx_paragraph({{b.text, false}}, 22, 0, 0);
        break;
      case ExportBlock::Kind::ListItem:
        // The list marker and mention count are part of the text. Indent 360 is a quarter inch.
        xml += docx_paragraph({{format_list_item_text(b), false}}, 22, 360, 0);
        break;
      case ExportBlock::Kind::Labeled:
        // Two runs in one paragraph: the bold label with its colon and space, then the plain text.
        xml += docx_paragraph({{b.label + ": ", true}, {b.text, false}}, 22, 0, 0);
        break;
    }
  }
  xml += kDocumentClose;
  return xml;
}

Result<std::string> export_docx(const Meeting& meeting, const ExportTexts& texts,
                                const platform::Clock& clock) {
  // The buffers are added without copying (freep 0), so this array must stay alive until zip_close
  // has written them.
  const std::string entries[3][2] = {
      {"[Content_Types].xml", std::string(kDeclaration) + std::string(kContentTypes)},
      {"_rels/.rels", std::string(kDeclaration) + std::string(kRelationships)},
      {"word/document.xml", docx_document_xml(meeting, texts, clock)},
  };

  zip_error_t error;
  zip_error_init(&error);
  const auto failed = [](std::string message) {
    return fail(AppError::other(fmt::format("docx: {}", message)));
  };
  std::unique_ptr<zip_source_t, SourceFree> archive(
      zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!archive) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return failed(message);
  }
  // The archive's source outlives the archive object: its bytes are read after closing.
  zip_source_keep(archive.get());
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(archive.get(), ZIP_TRUNCATE, &error));
  if (!zip) {
    zip_source_free(archive.get());  // the reference the archive object would have taken
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return failed(message);
  }
  zip_error_fini(&error);

  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(zip.get(), content.data(), content.size(), 0);
    if (!source) return failed(zip_strerror(zip.get()));
    // On success the archive owns `source`; on failure the caller still does and frees it.
    const zip_int64_t index = zip_file_add(zip.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return failed(zip_strerror(zip.get()));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // Deflate level 6, a fixed 1980-01-01 timestamp and Unix mode 0644 in the upper 16 bits keep
    // the bytes the same on every run and on every machine.
    if (zip_set_file_compression(zip.get(), i, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(zip.get(), i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(zip.get(), i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
      return failed(zip_strerror(zip.get()));
    }
  }
  // Any earlier return leaves `zip` owned, and ZipCloser discards it; zip_close frees it only on
  // success.
  if (zip_close(zip.get()) != 0) return failed(zip_strerror(zip.get()));
  zip.release();  // closed: nothing left to discard

  // Reopens the buffer source, which now holds the finished archive, and reads it in 32 KiB steps
  // until a read of 0.
  if (zip_source_open(archive.get()) != 0) {
    return failed(zip_error_strerror(zip_source_error(archive.get())));
  }
  std::string bytes;
  char buffer[1 << 15];
  for (;;) {
    const zip_int64_t n = zip_source_read(archive.get(), buffer, sizeof buffer);
    if (n < 0) {
      std::string message = zip_error_strerror(zip_source_error(archive.get()));
      zip_source_close(archive.get());
      return failed(message);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  zip_source_close(archive.get());
  return bytes;
}

}  // namespace sorv_lib::meeting
