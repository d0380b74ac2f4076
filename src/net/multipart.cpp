/*
 * Builds a multipart/form-data body. Text parts and inline files accumulate in `body_`.
 * `add_file_piece` seals the text so far into a shared piece and adds the file bytes as a piece of
 * their own, without copying them. Once a file piece has been added, only `finish_pieces` returns
 * the whole form, since `finish` yields just the text after the last piece. The `Content-Type`
 * header must come from `content_type`, which carries the same boundary.
 */
#include "net/multipart.h"

#include <random>

namespace sorv_lib {

namespace {

// 32 random hexadecimal digits: no file or text part will hold them by chance.
std::string random_boundary() {
  // Takes the low 32 bits of each of four draws, lowest nibble first, for 4 × 8 = 32 digits.
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string out = "----sorv-form-";
  for (int word = 0; word < 4; ++word) {
    auto bits = device();
    for (int i = 0; i < 8; ++i, bits >>= 4) out += kHex[bits & 15];
  }
  return out;
}

// Form field and file names are ours; quotes and line breaks would end the header early.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

MultipartForm::MultipartForm(std::size_t expected_bytes)
    : MultipartForm(random_boundary(), expected_bytes) {}

MultipartForm::MultipartForm(std::string boundary, std::size_t expected_bytes)
    : boundary_(std::move(boundary)) {
  // Reserving the expected size up front keeps large inline files from repeatedly regrowing the
  // buffer.
  body_.reserve(expected_bytes);
}

// Leaves the disposition line open so a file part can append its filename before the line ends.
void MultipartForm::open_part(std::string_view name) {
  body_ += "--";
  body_ += boundary_;
  body_ += "\r\nContent-Disposition: form-data; name=";
  body_ += quoted(name);
}

void MultipartForm::add_text(std::string_view name, std::string_view value) {
  open_part(name);
  body_ += "\r\n\r\n";
  body_ += value;
  body_ += "\r\n";
}

void MultipartForm::open_file_part(std::string_view name, std::string_view file_name,
                                   std::string_view media_type) {
  open_part(name);
  body_ += "; filename=";
  body_ += quoted(file_name);
  body_ += "\r\nContent-Type: ";
  body_ += media_type;
  body_ += "\r\n\r\n";
}

void MultipartForm::add_file(std::string_view name, std::string_view file_name,
                             std::string_view media_type, std::span<const std::uint8_t> bytes) {
  open_file_part(name, file_name, media_type);
  body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  body_ += "\r\n";
}

void MultipartForm::add_file_piece(std::string_view name, std::string_view file_name,
                                   std::string_view media_type, std::shared_ptr<const void> owner,
                                   std::span<const std::uint8_t> bytes) {
  open_file_part(name, file_name, media_type);
  // The text so far moves into a shared string, so the piece's view stays valid for as long as the
  // piece lives. Setting `body_` to CRLF afterwards starts the text that closes the file part.
  auto text = std::make_shared<const std::string>(std::move(body_));
  pieces_.push_back({text, *text});
  pieces_.push_back({std::move(owner),
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
  body_ = "\r\n";
}

std::string MultipartForm::content_type() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// The closing boundary ends in "--".
std::string MultipartForm::finish() {
  body_ += "--";
  body_ += boundary_;
  body_ += "--\r\n";
  return std::move(body_);
}

// The text left after the last file piece becomes the final piece; the pieces come back in body
// order.
std::vector<BodyPiece> MultipartForm::finish_pieces() {
  auto text = std::make_shared<const std::string>(finish());
  pieces_.push_back({text, *text});
  return std::move(pieces_);
}

}  // namespace sorv_lib
