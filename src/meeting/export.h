// Meeting export: a meeting as a small document model (a list of ExportBlock) in one of the
// six UI languages, rendered as Markdown or plain text here, as PDF (pdf.h) or DOCX
// (docx.h); JSON is written straight from the record. `export_meeting` fetches the meeting,
// renders it and writes the file into the exports folder. Pure functions but the last; any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ground/error.h"
#include "meeting/meeting.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace sorv_lib::meeting {

// The fixed texts of an export in one UI language.
struct ExportTexts {
  std::string_view code;  // "en", "es", "fr", "de", "pt", "ja": selects the date pattern
  std::string_view document_label;
  std::string_view key_points_heading;
  std::string_view decisions_heading;
  std::string_view action_items_heading;
  std::string_view transcript_heading;
  std::string_view in_person_label;
  std::string_view video_call_label;
  std::string_view me_label;
  std::string_view them_label;
  std::string_view page_of;  // "{n}" and "{m}" are replaced by the PDF writer
  std::array<std::string_view, 12> months;
};

// Characters (Unicode scalar values) of a UTF-8 text; an invalid byte counts as one.
std::size_t text_chars(std::string_view text);

// The set of a UI language code ("de", "pt-BR", "ja_JP"); English for anything else.
const ExportTexts& export_texts_for(std::string_view ui_language);
const ExportTexts& english_export_texts();

struct ExportBlock {
  enum class Kind { Title, Meta, Heading, Paragraph, ListItem, Labeled };
  Kind kind = Kind::Paragraph;
  std::string text;
  std::string label;                    // Labeled only
  std::optional<std::uint64_t> number;  // ListItem: numbered item
  std::optional<std::uint64_t> count;   // ListItem: mention count
  bool operator==(const ExportBlock&) const = default;
};

// The local wall-clock fields of `started_at` in the clock's zone, written in the set's date
// pattern; none when the instant is not after 1970 or not representable.
std::optional<std::string> export_date_text(std::int64_t started_at, const ExportTexts& texts,
                                            const platform::Clock& clock);
// "1 min", "59 min", "1 h", "1 h 30 min"; none for a duration of 0 or less.
std::optional<std::string> export_duration_text(std::int64_t duration_ms);

// The document: title, meta line, notes, transcript. The clock gives the local time zone.
std::vector<ExportBlock> build_export_document(const Meeting& meeting, const ExportTexts& texts,
                                               const platform::Clock& clock);
// "1. Ship the beta  (3×)", "• Send the notes".
std::string format_list_item_text(const ExportBlock& item);

std::string export_markdown(const Meeting& meeting, const ExportTexts& texts,
                            const platform::Clock& clock);
std::string export_text(const Meeting& meeting, const ExportTexts& texts,
                        const platform::Clock& clock);
// Pretty JSON of the record (two spaces, no line feed at the end).
Result<std::string> export_json(const Meeting& meeting);

// The file name without extension: the title with every character that is not a letter, a
// digit, "-" or a space replaced by "_", trimmed and cut to 120 bytes, then "-" and the id.
std::string export_base_name(std::string_view title, std::int64_t id);

// The rendered file of one format: "docx", "json", "pdf", "txt"; anything else is Markdown.
struct ExportFile {
  std::string extension;
  std::string bytes;
};
Result<ExportFile> render_export(const Meeting& meeting, std::string_view format,
                                 const ExportTexts& texts, const platform::Clock& clock);

// What export_meeting takes of the process besides the backend.
struct ExportEnv {
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::FileSystem> files;
  std::filesystem::path data_dir;
  std::function<std::string()> ui_language;
};

// Fetches the meeting, renders it and writes "{base}.{ext}" into data_dir/exports,
// replacing a file of that name; the full path.
asio::awaitable<Result<std::string>> export_meeting(const BackendEnv& backend, const ExportEnv& env,
                                                    std::int64_t id, std::string format);

}  // namespace sorv_lib::meeting
