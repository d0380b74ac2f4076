// A multipart/form-data body built in memory, parts in the order they are added. The body
// is one string sized up front, so a file part is copied exactly once. Any thread; one
// instance belongs to one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

  // "multipart/form-data; boundary=..."
  std::string content_type() const;
  const std::string& boundary() const { return boundary_; }
  // Closes the form and hands out the body; the form is empty afterwards.
  std::string finish();

 private:
  void open_part(std::string_view name);

  std::string boundary_;
  std::string body_;
};

// The room a form needs besides its file bytes, per part (headers and delimiters).
inline constexpr std::size_t kMultipartPartOverhead = 160;

}  // namespace sorv_lib
