// Segment rotation and upload: once per interval (a minute in the product) the samples of each
// capture are taken out, normalised, FLAC-encoded, written to the meeting's folder as
// "seg-{stream}-{seq:05}.flac" and uploaded; an uploaded segment is deleted, one whose upload
// failed for a passing reason stays for a later retry, and one the backend refuses stops the
// rotation and marks the meeting.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ground/error.h"
#include "meeting/running.h"

namespace sorv_lib::meeting {

// "seg-me-00000.flac"
std::string segment_file_name(std::string_view stream, std::uint32_t seq);
struct SegmentName {
  std::string stream;
  std::uint32_t seq = 0;
};
// The stream and number a segment file's name holds; none for a name that does not fit.
std::optional<SegmentName> parse_segment_file_name(const std::filesystem::path& file);
// The segment files of a folder ("flac" extension), in byte order of their names; none when
// the folder cannot be listed.
std::optional<std::vector<std::filesystem::path>> segment_files(const std::filesystem::path& dir);

// The folder holds segment files; an Io error when it cannot be listed or read.
Result<bool> has_segment_files(const std::filesystem::path& dir);

struct UploadOutcome {
  enum class Kind { Uploaded, Failed, Rejected };
  Kind kind = Kind::Uploaded;
  std::optional<AppError> error;  // Failed and Rejected
};
// The backend refuses for good: 400 to 499, except 401 (a fresh token may pass), 408 (the
// request timed out on the way) and 429 (too many requests).
bool is_refusal(long status);

// The multipart form of one segment: "file", "seq", "stream", "offset_ms" in that order.
struct SegmentForm {
  std::string body;
  std::string content_type;
};
SegmentForm segment_form(std::span<const std::uint8_t> flac, std::uint32_t seq,
                         std::string_view stream, std::uint64_t offset_ms);

// POST /meetings/{id}/segment with a fresh token.
asio::awaitable<UploadOutcome> upload_segment(const BackendEnv& env, std::int64_t id,
                                              std::string stream, std::uint32_t seq,
                                              std::uint64_t offset_ms,
                                              std::vector<std::uint8_t> flac);

// Encodes, writes and uploads one segment; nothing for no samples. A segment whose file cannot
// be written is uploaded from memory, and fails with the write's error only when that upload
// fails too. A refused segment clears the meeting's `running` flag and fails with the refusal
// text.
asio::awaitable<Result<void>> rotate_segment(const MeetingEnv& env, std::string stream,
                                             std::vector<std::int16_t> samples,
                                             std::filesystem::path dir, std::int64_t id,
                                             std::uint32_t seq, std::uint64_t offset_ms);

// Uploads the segment files of a folder once more, in name order: uploaded and refused ones
// are deleted, the others stay (so do files whose names are not ours). False when a passing
// failure left files behind.
asio::awaitable<bool> retry_segment_files(const MeetingEnv& env, std::int64_t id,
                                          std::filesystem::path dir);

// Sets `audio_failed` and clears `running` of the registered meeting if it is still `id`.
void mark_rotation_failed(MeetingSlot& slot, std::int64_t id);

// The rotation of one meeting, until `running` turns false or the meeting is gone.
asio::awaitable<void> meeting_rotation_task(MeetingEnv env, std::int64_t id,
                                            std::filesystem::path dir,
                                            std::shared_ptr<std::atomic<bool>> running);
void spawn_meeting_rotation(const MeetingEnv& env, std::int64_t id, std::filesystem::path dir,
                            std::shared_ptr<std::atomic<bool>> running);

}  // namespace sorv_lib::meeting
