// A multipart/form-data body built in memory, parts in the order they are added. The body
// is one string sized up front, so a file part is copied exactly once; or, with
// add_file_piece and finish_pieces, a list of pieces in which a file part is not copied at
// all. Any thread; one instance belongs to one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace sorv_lib {

class MultipartForm {
 public:
  // A fresh random boundary; `expected_bytes` is a hint for the body's final size.
  explicit MultipartForm(std::size_t expected_bytes = 0);
  // A fixed boundary (tests); it must not occur in any part.
  MultipartForm(std::string boundary, std::size_t expected_bytes);

  // A plain text part.
  void add_text(std::string_view name, std::string_view value);
  // A file part with its file name and media type.
  void add_file(std::string_view name, std::string_view file_name, std::string_view media_type,
                std::span<const std::uint8_t> bytes);

  // A file part whose bytes stay where they are, kept alive by `owner`: finish_pieces sends
  // them as a piece of their own.
  void add_file_piece(std::string_view name, std::string_view file_name,
                      std::string_view media_type, std::shared_ptr<const void> owner,
                      std::span<const std::uint8_t> bytes);

  // "multipart/form-data; boundary=..."
  std::string content_type() const;
  const std::string& boundary() const { return boundary_; }
  // Closes the form and hands out the body; the form is empty afterwards.
  std::string finish();
  // Closes the form and hands out the body as pieces: the text between the file pieces, and
  // the file pieces themselves. The form is empty afterwards.
  std::vector<BodyPiece> finish_pieces();

 private:
  void open_part(std::string_view name);
  // A file part's headers, up to where its bytes begin.
  void open_file_part(std::string_view name, std::string_view file_name,
                      std::string_view media_type);

  std::string boundary_;
  std::string body_;
  std::vector<BodyPiece> pieces_;  // what came before body_
};

// The room a form needs besides its file bytes, per part (headers and delimiters).
inline constexpr std::size_t kMultipartPartOverhead = 160;

}  // namespace sorv_lib
