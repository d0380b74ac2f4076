/*
 * Builds the language-neutral document model of a meeting (ExportBlock list) and renders it as
 * Markdown or plain text, or dispatches to the DOCX, PDF and JSON writers. build_export_document
 * is the shared step: every format except JSON walks its blocks. Long transcript lines are split
 * into paragraph-sized blocks there. Date, duration and file-name helpers are shared too.
 * export_meeting ties it together: it fetches, picks the language set from the UI language,
 * renders, and writes atomically.
 */
#include "meeting/export.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "ground/json_text.h"
#include "ground/text.h"
#include "meeting/docx.h"
#include "meeting/pdf.h"

namespace sorv_lib::meeting {

namespace {

// Field order follows ExportTexts: code, title label, the four headings, the two meeting-kind
// labels, the two speaker labels, the page pattern, then the twelve month names.
constexpr ExportTexts kEnglish{
    "en",
    "Meeting notes",
    "Key points",
    "Decisions",
    "Action items",
    "Transcript",
    "In person",
    "Video call",
    "Me",
    "Them",
    "Page {n} of {m}",
    {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}};

constexpr ExportTexts kSpanish{"es",
                               "Notas de la reunión",
                               "Puntos clave",
                               "Decisiones",
                               "Acciones",
                               "Transcripción",
                               "En persona",
                               "Videollamada",
                               "Yo",
                               "Ellos",
                               "Página {n} de {m}",
                               {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio",
                                "agosto", "septiembre", "octubre", "noviembre", "diciembre"}};

constexpr ExportTexts kFrench{"fr",
                              "Notes de réunion",
                              "Points clés",
                              "Décisions",
                              "Actions à mener",
                              "Transcription",
                              "En personne",
                              "Appel vidéo",
                              "Moi",
                              "Eux",
                              "Page {n} sur {m}",
                              {"janvier", "février", "mars", "avril", "mai", "juin", "juillet",
                               "août", "septembre", "octobre", "novembre", "décembre"}};

constexpr ExportTexts kGerman{"de",
                              "Besprechungsnotizen",
                              "Kernpunkte",
                              "Entscheidungen",
                              "Aufgaben",
                              "Transkript",
                              "Vor Ort",
                              "Videoanruf",
                              "Ich",
                              "Andere",
                              "Seite {n} von {m}",
                              {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli",
                               "August", "September", "Oktober", "November", "Dezember"}};

constexpr ExportTexts kPortuguese{
    "pt",
    "Notas da reunião",
    "Pontos principais",
    "Decisões",
    "Próximos passos",
    "Transcrição",
    "Presencial",
    "Videochamada",
    "Eu",
    "Outros",
    "Página {n} de {m}",
    {"janeiro", "fevereiro", "março", "abril", "maio", "junho", "julho", "agosto", "setembro",
     "outubro", "novembro", "dezembro"}};

constexpr ExportTexts kJapanese{
    "ja",
    "会議メモ",
    "要点",
    "決定事項",
    "アクション アイテム",
    "文字起こし",
    "対面",
    "ビデオ通話",
    "自分",
    "相手",
    "{n} / {m} ページ",
    {"1月", "2月", "3月", "4月", "5月", "6月", "7月", "8月", "9月", "10月", "11月", "12月"}};

// The largest instant the wall clock's type can hold, in seconds.
constexpr std::int64_t kMaxWallSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(platform::WallTime::duration::max()).count() -
    86400;

void push(std::vector<ExportBlock>& out, ExportBlock::Kind kind, std::string text,
          std::string label = {}) {
  ExportBlock b;
  b.kind = kind;
  b.text = std::move(text);
  b.label = std::move(label);
  out.push_back(std::move(b));
}

void push_item(std::vector<ExportBlock>& out, std::string text,
               std::optional<std::uint64_t> number = std::nullopt,
               std::optional<std::uint64_t> count = std::nullopt) {
  ExportBlock b;
  b.kind = ExportBlock::Kind::ListItem;
  b.text = std::move(text);
  b.number = number;
  b.count = count;
  out.push_back(std::move(b));
}

// A transcript line longer than 1050 characters, cut into paragraphs at sentence ends.
void push_long_line(std::vector<ExportBlock>& out, std::string_view line) {
  // Sentences gather in `chunk` until it passes 699 characters, then the chunk becomes one
  // paragraph. For example, three sentences of 300 characters flush after the third (902
  // characters joined with spaces).
  std::string chunk;
  const auto add_sentence = [&](std::string_view sentence) {
    const std::string trimmed = trim_unicode(sentence);
    if (trimmed.empty()) return;
    if (!chunk.empty()) chunk += ' ';
    chunk += trimmed;
    if (text_chars(chunk) > 699) {
      push(out, ExportBlock::Kind::Paragraph, std::move(chunk));
      chunk.clear();
    }
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A sentence ends at ".", "!" or "?" followed by a space or by the end of the line. "3.5" and
    // "e.g.," do not split.
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == line.size() || line[i + 1] == ' ')) {
      add_sentence(line.substr(start, i + 1 - start));
      start = i + 1;
    } else if (c == ' ' && i - start > 1399) {
      add_sentence(line.substr(start, i - start));
      start = i + 1;
    }
  }
  // The tail after the last cut; `start` can be line.size() when the line ends in punctuation,
  // which gives an empty, skipped sentence.
  add_sentence(line.substr(std::min(start, line.size())));
  if (!chunk.empty()) push(out, ExportBlock::Kind::Paragraph, std::move(chunk));
}

void push_transcript(std::vector<ExportBlock>& out, std::string_view transcript,
                     const ExportTexts& texts) {
  std::size_t from = 0;
  // Uses `<=` so that a final line without a trailing newline is still read. Its `end` is size(),
  // so `from` becomes size()+1 and the loop stops.
  while (from <= transcript.size()) {
    const std::size_t end = std::min(transcript.find('\n', from), transcript.size());
    const std::string line = trim_unicode(transcript.substr(from, end - from));
    from = end + 1;
    if (line.empty()) continue;
    const std::string_view view = line;
    // The prefixes are matched in English as written in the transcript and replaced by the
    // language's speaker labels; the rest of the line is trimmed.
    if (view.starts_with("Me:")) {
      push(out, ExportBlock::Kind::Labeled, trim_unicode(view.substr(3)),
           std::string(texts.me_label));
    } else if (view.starts_with("Them:")) {
      push(out, ExportBlock::Kind::Labeled, trim_unicode(view.substr(5)),
           std::string(texts.them_label));
    } else if (text_chars(view) <= 1050) {
      push(out, ExportBlock::Kind::Paragraph, line);
    } else {
      push_long_line(out, view);
    }
  }
}

// Keeps "-", the space, alphabetic characters and every kind of numeric character; everything else
// becomes "_" in export_base_name.
bool keep_in_file_name(UChar32 c) {
  if (c == '-' || c == ' ') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::size_t text_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c;
    // Each U8_NEXT step counts once, whether it decoded a character or an ill-formed sequence.
    U8_NEXT(text.data(), i, text.size(), c);
    (void)c;
    ++n;
  }
  return n;
}

const ExportTexts& english_export_texts() {
  return kEnglish;
}

const ExportTexts& export_texts_for(std::string_view ui_language) {
  // Only the part before the first "-" or "_" counts, lowercased: "PT-br" gives "pt". With no
  // separator the whole string is used.
  const auto cut = ui_language.find_first_of("-_");
  const std::string code = ascii_lowercase(ui_language.substr(0, cut));
  for (const ExportTexts* set : {&kSpanish, &kFrench, &kGerman, &kPortuguese, &kJapanese}) {
    if (code == set->code) return *set;
  }
  return kEnglish;
}

std::optional<std::string> export_date_text(std::int64_t started_at, const ExportTexts& texts,
                                            const platform::Clock& clock) {
  // Rejects 0 and negative times as well as values too large for the wall-clock type.
  if (started_at <= 0 || started_at > kMaxWallSeconds) return std::nullopt;
  using namespace std::chrono;
  const platform::WallTime instant{seconds(started_at)};
  // Adds the zone's offset at that instant to the UTC seconds, then treats the sum as a UTC time
  // so that calendar fields come out local.
  const sys_seconds local{seconds(started_at) + clock.utc_offset_at(instant)};
  const sys_days local_day = floor<days>(local);
  const hh_mm_ss time_of_day{local - local_day};
  const year_month_day ymd{local_day};
  const int year_number = static_cast<int>(ymd.year());
  const unsigned day_number = static_cast<unsigned>(ymd.day());
  const auto hour = static_cast<unsigned>(time_of_day.hours().count());
  const auto minute = static_cast<unsigned>(time_of_day.minutes().count());
  // Months run 1 to 12, so index 0 to 11.
  const std::string_view month = texts.months[static_cast<unsigned>(ymd.month()) - 1];
  const std::string_view code = texts.code;
  if (code == "es" || code == "pt") {
    return fmt::format("{} de {} de {}, {:02}:{:02}", day_number, month, year_number, hour, minute);
  }
  if (code == "de") {
    return fmt::format("{}. {} {}, {:02}:{:02}", day_number, month, year_number, hour, minute);
  }
  if (code == "fr") {
    return fmt::format("{} {} {}, {:02}:{:02}", day_number, month, year_number, hour, minute);
  }
  if (code == "ja") {
    return fmt::format("{}年{}{}日 {:02}:{:02}", year_number, month, day_number, hour, minute);
  }
  // English uses a 12-hour clock: hour 0 shows as 12 AM, 13 as 1 PM. For example, 13:05 on 4 March
  // 2024 gives "Mar 4, 2024, 1:05 PM".
  const unsigned hour12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{} {}, {}, {}:{:02} {}", month, day_number, year_number, hour12, minute,
                     hour < 12 ? "AM" : "PM");
}

std::optional<std::string> export_duration_text(std::int64_t duration_ms) {
  if (duration_ms <= 0) return std::nullopt;
  // Minutes are rounded down but never shown below 1: 30 000 ms gives "1 min", and 3 599 999 ms
  // gives "59 min".
  const std::int64_t minutes = std::max<std::int64_t>(1, duration_ms / 60000);
  if (duration_ms < 3'600'000) return fmt::format("{} min", minutes);
  // From one hour up: 5 400 000 ms is 90 minutes, which gives "1 h 30 min"; 7 200 000 ms gives "2
  // h".
  const std::int64_t hours = minutes / 60;
  const std::int64_t rest = minutes % 60;
  if (rest == 0) return fmt::format("{} h", hours);
  return fmt::format("{} h {} min", hours, rest);
}

std::vector<ExportBlock> build_export_document(const Meeting& meeting, const ExportTexts& texts,
                                               const platform::Clock& clock) {
  using Kind = ExportBlock::Kind;
  std::vector<ExportBlock> out;
  push(out, Kind::Title, meeting.title);

  std::vector<std::string> meta;
  if (auto date = export_date_text(meeting.started_at, texts, clock)) meta.push_back(*date);
  if (auto duration = export_duration_text(meeting.duration_ms)) meta.push_back(*duration);
  if (meeting.kind == "in_person") meta.emplace_back(texts.in_person_label);
  if (meeting.kind == "video_call") meta.emplace_back(texts.video_call_label);
  // Date, duration and kind are joined with " · ". The Meta block is left out when none of them
  // exists.
  if (!meta.empty()) push(out, Kind::Meta, fmt::format("{}", fmt::join(meta, " · ")));

  // Without structured sections the free-form notes become one paragraph. With sections, `notes`
  // is ignored.
  if (!meeting.sections) {
    if (!meeting.notes.empty()) push(out, Kind::Paragraph, meeting.notes);
  } else {
    const MeetingNotes& notes = *meeting.sections;
    if (!notes.summary.empty()) push(out, Kind::Paragraph, notes.summary);
    if (!notes.key_points.empty()) {
      push(out, Kind::Heading, std::string(texts.key_points_heading));
      std::uint64_t number = 0;
      for (const auto& point : notes.key_points) {
        // A mention count below 1 is shown as 1, so every key point carries "(n×)". Numbering
        // starts at 1.
        const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(1, point.mentions));
        push_item(out, point.point, ++number, count);
      }
    }
    if (!notes.decisions.empty()) {
      push(out, Kind::Heading, std::string(texts.decisions_heading));
      for (const auto& d : notes.decisions) push_item(out, d);
    }
    if (!notes.action_items.empty()) {
      push(out, Kind::Heading, std::string(texts.action_items_heading));
      for (const auto& a : notes.action_items) push_item(out, a);
    }
  }

  if (!meeting.transcript.empty()) {
    push(out, Kind::Heading, std::string(texts.transcript_heading));
    push_transcript(out, meeting.transcript, texts);
  }
  return out;
}

std::string format_list_item_text(const ExportBlock& item) {
  // Numbered items get "n. ", others a bullet. The count follows after two spaces, for example "2.
  // Budget  (3×)".
  const std::string prefix = item.number ? fmt::format("{}. ", *item.number) : "• ";
  if (item.count) return fmt::format("{}{}  ({}×)", prefix, item.text, *item.count);
  return prefix + item.text;
}

std::string export_markdown(const Meeting& meeting, const ExportTexts& texts,
                            const platform::Clock& clock) {
  std::string out;
  for (const auto& b : build_export_document(meeting, texts, clock)) {
    switch (b.kind) {
      case ExportBlock::Kind::Title:
        out += "# " + b.text + "\n\n";
        break;
      case ExportBlock::Kind::Meta:
        out += "_" + b.text + "_\n\n";
        break;
      case ExportBlock::Kind::Heading:
        out += "\n## " + b.text + "\n\n";
        break;
      case ExportBlock::Kind::Paragraph:
        out += b.text + "\n\n";
        break;
      case ExportBlock::Kind::ListItem:
        out += format_list_item_text(b) + "\n";
        break;
      case ExportBlock::Kind::Labeled:
        out += "**" + b.label + ":** " + b.text + "\n\n";
        break;
    }
  }
  return out;
}

std::string export_text(const Meeting& meeting, const ExportTexts& texts,
                        const platform::Clock& clock) {
  std::string out;
  for (const auto& b : build_export_document(meeting, texts, clock)) {
    switch (b.kind) {
      case ExportBlock::Kind::Title:
        // The underline is as long as the title in characters, not bytes, so accented titles get a
        // line that matches.
        out += b.text + "\n" + std::string(text_chars(b.text), '=') + "\n";
        break;
      case ExportBlock::Kind::Meta:
        out += b.text + "\n\n";
        break;
      case ExportBlock::Kind::Heading:
        out += "\n" + b.text + "\n" + std::string(text_chars(b.text), '-') + "\n";
        break;
      case ExportBlock::Kind::Paragraph:
        out += b.text + "\n\n";
        break;
      case ExportBlock::Kind::ListItem:
        out += format_list_item_text(b) + "\n";
        break;
      case ExportBlock::Kind::Labeled:
        out += b.label + ": " + b.text + "\n\n";
        break;
    }
  }
  return out;
}

Result<std::string> export_json(const Meeting& meeting) {
  try {
    // Serializing can throw nlohmann::json exceptions. They come back as an error prefixed "json:
    // ".
    return json_text(serialize_meeting(meeting), 2);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::other(fmt::format("json: {}", e.what())));
  }
}

std::string export_base_name(std::string_view title, std::int64_t id) {
  std::string mapped;
  for (std::size_t i = 0; i < title.size();) {
    const std::size_t at = i;
    UChar32 c;
    U8_NEXT(title.data(), i, title.size(), c);
    // Ill-formed bytes become "_" as well, so the name is always valid UTF-8.
    if (c >= 0 && keep_in_file_name(c)) {
      mapped.append(title.substr(at, i - at));
    } else {
      mapped += '_';
    }
  }
  std::string trimmed = trim_unicode(mapped);
  // Names stay well inside the file system's 255-byte limit: the title part is cut to 120
  // bytes at a character boundary.
  constexpr std::size_t kMaxTitleBytes = 120;
  if (trimmed.size() > kMaxTitleBytes) {
    std::size_t cut = kMaxTitleBytes;
    while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
    trimmed.resize(cut);
  }
  // The id keeps names unique for meetings with equal or empty titles. An empty title gives "-42".
  return fmt::format("{}-{}", trimmed, id);
}

Result<ExportFile> render_export(const Meeting& meeting, std::string_view format,
                                 const ExportTexts& texts, const platform::Clock& clock) {
  if (format == "docx") {
    auto bytes = export_docx(meeting, texts, clock);
    if (!bytes) return fail(bytes.error());
    return ExportFile{"docx", std::move(*bytes)};
  }
  if (format == "json") {
    auto text = export_json(meeting);
    if (!text) return fail(text.error());
    return ExportFile{"json", std::move(*text)};
  }
  if (format == "pdf") {
    auto bytes = export_pdf(meeting, texts, clock);
    if (!bytes) return fail(bytes.error());
    return ExportFile{"pdf", std::move(*bytes)};
  }
  if (format == "txt") return ExportFile{"txt", export_text(meeting, texts, clock)};
  // Any unknown format, including an empty one, falls through to Markdown.
  return ExportFile{"md", export_markdown(meeting, texts, clock)};
}

asio::awaitable<Result<std::string>> export_meeting(const BackendEnv& backend, const ExportEnv& env,
                                                    std::int64_t id, std::string format) {
  auto meeting = co_await fetch_meeting(backend, id);
  if (!meeting) co_return fail(meeting.error());
  const auto folder = env.data_dir / "exports";
  // The folder is created before rendering, so a render failure can still leave an empty exports
  // folder.
  if (auto made = env.files->create_dirs(folder); !made) co_return fail(made.error());
  const std::string base = export_base_name(meeting->title, meeting->id);
  // An unset language callback means English.
  const ExportTexts& texts = export_texts_for(env.ui_language ? env.ui_language() : "en");
  auto file = render_export(*meeting, format, texts, *env.clock);
  if (!file) co_return fail(file.error());
  const auto path = folder / fmt::format("{}.{}", base, file->extension);
  // Writes atomically, replacing any earlier export of the same meeting and format.
  if (auto written = env.files->write_file_atomic(path, file->bytes); !written) {
    co_return fail(written.error());
  }
  co_return path.string();
}

}  // namespace sorv_lib::meeting
