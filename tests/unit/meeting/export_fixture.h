// The meeting the export tests render: every kind of block (title, meta line, summary, key
// points, decisions, action items, speaker lines, plain and overlong transcript lines) and
// characters each writer must treat with care.
#pragma once

#include <filesystem>
#include <string>

#include "meeting/meeting.h"
#include "support/test_support.h"

namespace sorv_test {

inline std::filesystem::path meeting_fixture_dir() {
  return sorv_test::source_dir() / "tests/fixtures/meeting";
}

inline sorv_lib::meeting::Meeting fixture_meeting() {
  auto raw =
      sorv_lib::meeting::parse_meeting_wrap(read_file(meeting_fixture_dir() / "meeting.json"));
  if (!raw) throw std::runtime_error("meeting.json: " + raw.error());
  return sorv_lib::meeting::meeting_from_raw(*raw, 0);
}

}  // namespace sorv_test
