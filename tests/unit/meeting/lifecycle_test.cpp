#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "ground/text.h"
#include "support/command.h"
#include "support/faulty_front.h"
#include "support/flac_decode.h"
#include "support/log_capture.h"
#include "support/write_faults.h"
#include "unit/meeting/lifecycle_fixture.h"

namespace sorv_lib::meeting {
namespace {

using namespace std::chrono_literals;
using sorv_test::MeetingUpload;
using sorv_test::Reply;
using sorv_test::tone;

class MeetingStart : public sorv_test::MeetingLifecycle {};

TEST_F(MeetingStart, RefusalsComeInTheirOrder) {
  // Each case also arranges every later refusal, so only the order can make its text win.
  struct Case {
    const char* text;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"Confirm that participants have been informed and required recording permission obtained.",
       [&] {
         set(features_, nlohmann::ordered_json{{"participantConfirm", true}});
       }},
      {"Wait for the meeting operation to finish.", [&] { slot_->operation.store(true); }},
      {"Finish the dictation you have in progress first.",
       [&] {
         set(capturing_, true);
         set(busy_since_, mp_.clock->now_monotonic() - 10s);
       }},
      {"A meeting is already recording.",
       [&] {
         slot_->write([](std::optional<RunningMeeting>& m) {
           // A registered meeting counts as recording even with its running flag false.
           m.emplace();
           m->running = std::make_shared<std::atomic<bool>>(false);
           m->id = 99;
         });
       }},
      {"Sign in to record meetings.", [&] { set(token_, std::string()); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // For case i, every case from the last down to i is arranged, so all later refusals hold too.
    // start must still answer with case i's text, which fixes the order: consent, running
    // operation, dictation, registered meeting, sign-in.
    for (std::size_t j = cases.size(); j-- > i;) cases[j].arrange();
    auto r = start("video_call", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_app_error(r.error()), cases[i].text);
    // Undo everything for the next round.
    set(features_, nlohmann::ordered_json{{"participantConfirm", false}});
    slot_->operation.store(false);
    set(capturing_, false);
    set(busy_since_, std::nullopt);
    slot_->write([](std::optional<RunningMeeting>& m) { m.reset(); });
    set(token_, std::string("tok-1"));
  }
  // None of the refused starts reached the backend's create call.
  EXPECT_EQ(backend_.count("POST", "/meetings"), 0u);

  // Consent given where the lane asks for it; a capturing flag left from 20 minutes ago.
  set(features_, nlohmann::ordered_json{{"participantConfirm", true}});
  set(capturing_, true);
  set(busy_since_, mp_.clock->now_monotonic() - 20min);
  // Consent given satisfies participantConfirm. A busy_since 20 minutes old no longer blocks,
  // while the one 10 s old above did.
  auto started = start("video_call", true);
  ASSERT_TRUE(started) << fmt_app_error(started.error());
  // The operation flag is down again once the start has returned.
  EXPECT_FALSE(slot_->operation.load());
}

TEST_F(MeetingStart, BackendAnswersAndLocalFailures) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;  // empty: the start succeeds
    std::int64_t id = 0;
    bool remote_deleted = false;
  };
  const std::vector<Case> cases = {
      {"a negative id names the folder",
       [&] {
         backend_.add_meeting({{"id", -5}, {"kind", "x"}, {"started_at", "2025-01-01T00:00:00"}});
         backend_.queue("POST", "/meetings", Reply::json(200, {{"id", -5}}));
       },
       "", -5},
      {"an id with a fraction",
       [&] { backend_.queue("POST", "/meetings", Reply::text(200, R"({"id":12.0})")); },
       "Server did not return a meeting id"},
      {"an id as a text",
       [&] {
         backend_.queue("POST", "/meetings", Reply::json(200, {{"id", "12"}}));
       },
       "Server did not return a meeting id"},
      {"an answer that is not JSON",
       [&] { backend_.queue("POST", "/meetings", Reply::text(200, "ok")); },
       "json: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: 'o'"},
      {"a refusal with the backend's text",
       [&] {
         backend_.queue("POST", "/meetings", Reply::json(403, {{"error", "Plan limit"}}));
       },
       "Plan limit"},
      {"a refusal without one",
       [&] { backend_.queue("POST", "/meetings", Reply::text(500, "oops")); },
       "Could not start the meeting (500 Internal Server Error)"},
      {"the folder cannot be made: the backend's meeting goes too",
       [&] {
         backend_.set_next_meeting_id(31);
         // The write fault hits only the folder named "31", made after the backend created meeting
         // 31, so the start must delete that remote meeting again.
         mp_.files->fail_writes_if([](const auto& p) { return p.filename() == "31"; });
       },
       "io: No space left on device (os error 28)", 31, true},
      {"the microphone does not open: the backend's meeting and the folder go",
       [&] {
         backend_.set_next_meeting_id(32);
         // The folder exists by the time the microphone fails, so both it and the remote meeting
         // 32 are removed.
         mic_->build_error = "device busy";
       },
       "audio: device busy", 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    auto r = start("video_call");
    // The faults are cleared right after the start, so the cancel below and the next case run on a
    // working disk and microphone.
    mp_.files->heal();
    mic_->build_error.reset();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << fmt_app_error(r.error());
      EXPECT_EQ(registered_id(), c.id);
      EXPECT_TRUE(std::filesystem::is_directory(folder(c.id)));
      EXPECT_EQ(sorv_test::mode_of(folder(c.id)), 0700u);
      ASSERT_TRUE(run(cancel_meeting(env_)));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_app_error(r.error()), c.error);
    EXPECT_EQ(registered_id(), -1);
    // Each case with an id created a remote meeting: the local folder is gone and exactly one
    // DELETE was sent for it.
    if (c.id != 0) {
      EXPECT_FALSE(std::filesystem::exists(folder(c.id)));
      EXPECT_EQ(backend_.meeting(c.id).is_null(), c.remote_deleted);
      EXPECT_EQ(backend_.count("DELETE", "/meetings/" + std::to_string(c.id)), 1u);
    }
  }
}

TEST_F(MeetingStart, KindsOutputAndTheRunningState) {
  // The clock moves first, so the elapsed_ms of 2500 below counts from the start and not from the
  // clock's origin.
  mp_.clock->advance(1234ms);
  EXPECT_TRUE(meeting_state_json(*slot_, mp_.clock->now_monotonic()).is_null());
  // "Video_Call" differs in case from "video_call", so the meeting is created as in_person and no
  // system recorder is opened.
  ASSERT_TRUE(start("Video_Call"));  // only the exact text records the system audio
  auto created = backend_.meeting(1);
  EXPECT_EQ(created["kind"], "in_person");
  EXPECT_EQ(created["output_kind"], "headphones");
  EXPECT_TRUE(slot_->read([](const auto& m) { return !m->system; }));
  // Starting sets busy_since to the start's monotonic time; the cancel below clears it again.
  EXPECT_EQ(get(busy_since_), mp_.clock->now_monotonic());
  mp_.clock->advance(2500ms);
  EXPECT_EQ(meeting_state_json(*slot_, mp_.clock->now_monotonic()).dump(),
            R"({"id":1,"kind":"in_person","elapsed_ms":2500})");
  EXPECT_TRUE(meeting_keeps_busy(*slot_, mp_.clock->now_monotonic()));
  EXPECT_TRUE(meeting_registered(*slot_));
  EXPECT_FALSE(meeting_operation_running(*slot_));
  // Eight hours on, meeting_keeps_busy answers false even though the meeting is still registered.
  EXPECT_FALSE(meeting_keeps_busy(*slot_, mp_.clock->now_monotonic() + 8h));
  ASSERT_TRUE(run(cancel_meeting(env_)));
  EXPECT_EQ(get(busy_since_), std::nullopt);

  // A video call whose loopback fails records the microphone alone.
  mp_.audio->set_default_output(nullptr);
  {
    // With no default output the loopback fails, yet the start succeeds: it logs the warning,
    // sends output_kind "unknown" and kind "video_call", and opens no system recorder.
    sorv_test::LogCapture log;
    ASSERT_TRUE(start("video_call"));
    bool warned = false;
    std::string all;
    for (const auto& line : log.lines()) {
      all += line + "\n";
      warned |= line.starts_with(
          "warning meeting: system audio unavailable, recording mic only: audio: no default output "
          "device");
    }
    EXPECT_TRUE(warned) << all;
  }
  EXPECT_EQ(backend_.meeting(2)["output_kind"], "unknown");
  EXPECT_EQ(backend_.meeting(2)["kind"], "video_call");
  EXPECT_TRUE(slot_->read([](const auto& m) { return !m->system; }));
}

TEST(MeetingOutput, FormOfTheDefaultPlaybackDevice) {
  using platform::OutputForm;
  platform::MemoryAudioCapture capture;
  // Neither an empty capture nor a null pointer has a default output, so both give Unknown.
  EXPECT_EQ(default_output_kind(&capture), OutputKind::Unknown);
  EXPECT_EQ(default_output_kind(nullptr), OutputKind::Unknown);
  auto device = platform::MemoryAudioDevice::render("Out");
  capture.set_default_output(device);
  for (auto [form, kind] : {std::pair{OutputForm::Unknown, OutputKind::Unknown},
                            std::pair{OutputForm::Speakers, OutputKind::Speakers},
                            std::pair{OutputForm::Headphones, OutputKind::Headphones}}) {
    device->form = form;
    EXPECT_EQ(default_output_kind(&capture), kind);
  }
}

TEST(MeetingSweep, StaleEmptyFoldersGoPendingAudioStays) {
  sorv_test::TempDir dir;
  platform::FaultyFileSystem files;
  const auto now = std::filesystem::file_time_type::clock::now();
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    std::filesystem::create_directories(dir / name);
    std::filesystem::last_write_time(dir / name, now - age);
  };
  // The age limit is strict: exactly 86400 s stays, 86401 s goes, and a folder dated in the future
  // stays.
  make("1", 86400s);  // exactly a day: stays
  make("2", 86401s);  // older: goes
  make("3", -60s);    // in the future: stays
  make("4", 90000s);  // with a record: stays
  ASSERT_TRUE(write_pending_record(files, dir / "4", {4, "in_person", 7, false}));
  // Writing the record touches the folder's time, so it is set back; the folder then survives for
  // its record, not its age.
  std::filesystem::last_write_time(dir / "4", now - 90000s);
  make("5", 30s);  // segment files left by a crash: a record is made
  // A segment file in a folder without a record makes the sweep write one, with the id taken from
  // the folder name, kind "unknown" and audio_failed set.
  sorv_test::write_file(dir / "5" / "seg-me-00003.flac", "x");
  std::filesystem::last_write_time(dir / "5", now - 30s);
  sorv_test::write_file(dir / "notes.txt", "a file is never removed");
  std::filesystem::last_write_time(dir / "notes.txt", now - 900000s);
  std::filesystem::create_directories(dir / "target");
  // Plain files and a symlink to a folder are left alone, and so is the folder it points to.
  std::filesystem::create_directory_symlink(dir / "target", dir / "6");

  sweep_orphaned_segments(dir.path(), files, now);
  for (const char* name : {"1", "3", "4", "5", "notes.txt", "6", "target"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "2"));
  auto record = read_pending_record(files, dir / "5");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, 5);
  EXPECT_EQ(record->kind, "unknown");
  EXPECT_TRUE(record->audio_failed);
  // A missing directory to sweep is no error.
  sweep_orphaned_segments(dir / "missing", files, now);  // nothing to list: nothing happens
}

// ---- segments ----

TEST(MeetingSegment, FileNamesReadBackAndFormsParseWithAnIndependentReader) {
  // Sequence numbers are padded to five digits; wider ones are written whole.
  EXPECT_EQ(segment_file_name("me", 0), "seg-me-00000.flac");
  EXPECT_EQ(segment_file_name("them", 123456), "seg-them-123456.flac");
  struct Case {
    std::string file;
    std::optional<std::pair<std::string, std::uint32_t>> name;
  };
  // Parsing accepts a leading '+' and any width up to 4294967295, the uint32 maximum. It rejects
  // one past that, a missing number, other names, other extensions and trailing characters.
  const std::vector<Case> cases = {
      {"seg-me-00012.flac", std::pair{"me", 12u}},
      {"seg-them-+7.flac", std::pair{"them", 7u}},
      {"seg-me-4294967295.flac", std::pair{"me", 4294967295u}},
      {"seg-me-4294967296.flac", std::nullopt},
      {"seg-me.flac", std::nullopt},
      {"notes.flac", std::nullopt},
      {"seg-me-1.wav", std::nullopt},
      {"seg-me-1x.flac", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_segment_file_name(c.file);
    ASSERT_EQ(parsed.has_value(), c.name.has_value()) << c.file;
    if (parsed) {
      EXPECT_EQ(std::pair(parsed->stream, parsed->seq), *c.name);
    }
  }

  sorv_test::TempDir dir;
  // The bytes hold CR LF and "--", as a multipart delimiter line does, so the file part must come
  // back from the parser byte for byte.
  const std::vector<std::uint8_t> flac = {'f', 'L', 'a', 'C', 0, 1, 2, '\r', '\n', '-', '-'};
  const SegmentForm form = segment_form(flac, 3, "them", 180000);
  sorv_test::write_file(dir / "body", form.body);
  // As the checks below read it, parse_form.py prints the parts in order as JSON. For the file
  // part the value is its length, and the content is saved under its filename in the given folder.
  auto parsed = sorv_test::run_command(
      "/usr/bin/python3 " +
      sorv_test::shell_quote((sorv_test::source_dir() / "tests/support/parse_form.py").string()) +
      " " + sorv_test::shell_quote((dir / "body").string()) + " " +
      sorv_test::shell_quote(form.content_type) + " " +
      sorv_test::shell_quote(dir.path().string()));
  ASSERT_EQ(parsed.exit_code, 0) << parsed.output;
  auto parts = nlohmann::json::parse(parsed.output);
  ASSERT_EQ(parts.size(), 4u) << parsed.output;
  EXPECT_EQ(parts[0]["name"], "file");
  EXPECT_EQ(parts[0]["filename"], "segment.flac");
  EXPECT_EQ(parts[0]["content_type"], "audio/flac");
  EXPECT_EQ(parts[0]["value"], flac.size());
  EXPECT_EQ(sorv_test::read_file(dir / "segment.flac"), std::string(flac.begin(), flac.end()));
  EXPECT_EQ(parts[1]["name"], "seq");
  EXPECT_EQ(parts[1]["value"], "3");
  EXPECT_EQ(parts[2]["name"], "stream");
  EXPECT_EQ(parts[2]["value"], "them");
  EXPECT_EQ(parts[3]["name"], "offset_ms");
  EXPECT_EQ(parts[3]["value"], "180000");
}

TEST(MeetingSegment, NormalizeTakesTheBufferAndRaisesQuietAudio) {
  dsp::SampleBuffer silent;
  silent.samples.assign(16000, 0.0f);
  auto quiet = audio::normalize_segment(silent);
  // normalize_segment empties the buffer it is given, so the later second call on speech gets no
  // samples back.
  EXPECT_TRUE(silent.samples.empty());
  // Silence cannot reach any target level, so the gain stops at 30 dB and zeros stay zeros.
  EXPECT_EQ(quiet.stats.gain_db, 30.0f);
  EXPECT_EQ(quiet.samples, std::vector<std::int16_t>(16000, 0));

  // A second of speech-like tone and a second of silence: the quiet floor allows the full
  // lift of the peak from -26 dBFS to -6 dBFS (about 16400 of 32767).
  dsp::SampleBuffer speech;
  speech.samples = tone(16000, 0.05f);
  speech.samples.resize(32000, 0.0f);
  auto raised = audio::normalize_segment(speech);
  // An amplitude of 0.05 is 20·log10(0.05) ≈ -26 dBFS; reaching -6 dBFS takes 20 dB, a factor of
  // 10, so the peak lands near 0.5 × 32767.
  EXPECT_NEAR(raised.stats.gain_db, 20.0f, 0.05f);
  const auto peak = *std::max_element(raised.samples.begin(), raised.samples.end());
  EXPECT_NEAR(peak, 32767 * 0.5, 200);
  EXPECT_TRUE(audio::normalize_segment(speech).samples.empty());
}

class MeetingUploadOutcomes : public sorv_test::MeetingLifecycle {};

TEST_F(MeetingUploadOutcomes, StatusesSortIntoUploadedPassingAndRefused) {
  using Kind = UploadOutcome::Kind;
  ASSERT_TRUE(start("in_person"));
  struct Case {
    int status;
    Kind kind;
  };
  // The statuses split three ways. 200 uploads and removes the file. 401, 408, 429 and 503 are
  // passing failures that keep the file and the rotation. 400, 403, 404 and 413 are refusals that
  // keep the file, return the error and clear running.
  const std::vector<Case> cases = {
      {200, Kind::Uploaded}, {400, Kind::Rejected}, {401, Kind::Failed},
      {403, Kind::Rejected}, {404, Kind::Rejected}, {408, Kind::Failed},
      {413, Kind::Rejected}, {429, Kind::Failed},   {503, Kind::Failed},
  };
  std::uint32_t seq = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    if (c.status != 200) {
      backend_.queue("POST", "/meetings/1/segment", Reply::json(c.status, {{"error", "no"}}));
    }
    // running is set again before each case because a refusal clears it.
    slot_->read([](const auto& m) { m->running->store(true); });
    // A fresh seq per case gives each case its own file, so kept sees only that case's outcome.
    const std::uint32_t this_seq = seq++;
    auto r = run(rotate_segment(env_, "me", std::vector<std::int16_t>(1600, 100), folder(1), 1,
                                this_seq, 0));
    const bool kept = std::filesystem::exists(folder(1) / segment_file_name("me", this_seq));
    const bool running = slot_->read([](const auto& m) { return m->running->load(); });
    switch (c.kind) {
      case Kind::Uploaded:
        EXPECT_TRUE(r);
        EXPECT_FALSE(kept);
        break;
      case Kind::Failed:
        EXPECT_TRUE(r);
        EXPECT_TRUE(kept);
        EXPECT_TRUE(running);
        break;
      case Kind::Rejected:
        ASSERT_FALSE(r);
        EXPECT_EQ(fmt_app_error(r.error()),
                  "A meeting segment was refused. Pending audio remains on this device; the "
                  "meeting is incomplete.");
        EXPECT_TRUE(kept);
        EXPECT_FALSE(running);
        break;
    }
  }
  // Nothing to send: no file, no request.
  const auto before = backend_.count("POST", "/meetings/1/segment");
  ASSERT_TRUE(run(rotate_segment(env_, "me", {}, folder(1), 1, 999, 0)));
  EXPECT_EQ(backend_.count("POST", "/meetings/1/segment"), before);
  EXPECT_FALSE(std::filesystem::exists(folder(1) / segment_file_name("me", 999)));

  // Signed out: a passing failure.
  set(token_, std::string());
  // A missing token is a passing failure carrying the sign-in text, not a refusal.
  auto outcome = run(upload_segment(env_.backend, 1, "me", 0, 0, {1, 2, 3}));
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(fmt_app_error(*outcome.error), "Sign in to record meetings.");
}

TEST_F(MeetingUploadOutcomes, ARedirectIsAPassingFailureAndTheAudioGoesNowhereElse) {
  sorv_test::StandInServer elsewhere;
  elsewhere.on("POST", "/meetings/1/segment", Reply::json(200, nlohmann::json::object()));
  backend_.queue(
      "POST", "/meetings/1/segment",
      Reply::text(307, "").with_header("Location", elsewhere.url() + "/meetings/1/segment"));
  // The client does not follow the 307: it counts as a passing failure, and the other server gets
  // no request.
  auto outcome = run(upload_segment(env_.backend, 1, "me", 0, 0, {1, 2, 3}));
  EXPECT_EQ(outcome.kind, UploadOutcome::Kind::Failed);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(fmt_app_error(*outcome.error),
            "Could not upload part of the meeting (307 Temporary Redirect)");
  EXPECT_TRUE(elsewhere.requests().empty());
}

// ---- a whole meeting ----

class MeetingRun : public sorv_test::MeetingLifecycle {
 protected:
  // The uploads in arrival order as "stream seq offset".
  std::vector<std::string> sent(std::int64_t id) {
    std::vector<std::string> out;
    for (const auto& u : backend_.meeting_uploads(id)) {
      out.push_back(fmt::format("{} {} {}", u.stream, u.seq, u.offset_ms));
    }
    return out;
  }
};

// The bodies of the POST requests to `path` in a client's byte stream (Content-Length framing).
std::vector<std::pair<std::string, std::string>> posted_forms(const std::string& stream,
                                                              const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;  // content type, body
  // Requests sit back to back. Each head ends at the first CR LF CR LF and its body is the next
  // Content-Length bytes, so the next head starts at head_end + 4 + length. A head without
  // Content-Length counts as having no body.
  std::size_t at = 0;
  while (at < stream.size()) {
    const auto head_end = stream.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const std::string head = stream.substr(at, head_end - at);
    std::size_t length = 0;
    std::string type;
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Header names match in any case, and leading spaces are taken off the value.
      const std::string name = ascii_lowercase(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") length = std::stoul(value);
      if (name == "content-type") type = value;
    }
    const std::string body = stream.substr(head_end + 4, length);
    // The request line must start with "POST", the path and a space, so a longer path sharing the
    // prefix does not match.
    if (head.starts_with("POST " + path + " ")) out.emplace_back(type, body);
    at = head_end + 4 + length;
  }
  return out;
}

TEST_F(MeetingRun, StopAfterTwoAndAHalfIntervalsSendsThreeSegmentsOfEachStream) {
  // Every byte the program sends passes a front that keeps it, for the independent parser.
  sorv_test::FaultyFront front(backend_.port());
  set(url_, std::optional<std::string>(front.url()));
  ASSERT_TRUE(start("video_call"));
  for (int i = 0; i < 2; ++i) {
    // tone(32000) is two seconds at 16 kHz per stream per rotation, and the final tone(16000) one
    // second; the decoded sizes below check exactly these counts.
    feed("me", tone(32000));
    feed("them", tone(32000, 0.1f, 440));
    rotate();
  }
  feed("me", tone(16000));
  feed("them", tone(16000, 0.1f, 440));
  auto stopped = stop();
  ASSERT_TRUE(stopped) << fmt_app_error(stopped.error());
  EXPECT_EQ(stopped->id, 1);
  EXPECT_EQ(stopped->title, "Weekly sync");
  EXPECT_EQ(stopped->transcript, "Me: Hello.\nThem: Hi.");
  // Each turn sends "me" before "them". The offsets are seq × 60000 ms, not the two seconds of
  // audio actually fed per segment.
  EXPECT_EQ(sent(1), (std::vector<std::string>{"me 0 0", "them 0 0", "me 1 60000", "them 1 60000",
                                               "me 2 120000", "them 2 120000"}));
  EXPECT_FALSE(std::filesystem::exists(folder(1)));
  EXPECT_EQ(registered_id(), -1);
  EXPECT_EQ(get(busy_since_), std::nullopt);
  EXPECT_EQ(backend_.count("POST", "/meetings/1/finish"), 1u);

  // Each segment is a FLAC file of 16 kHz mono 16-bit audio that flac accepts, and decodes
  // to as many samples as were fed.
  sorv_test::TempDir out;
  int n = 0;
  for (const auto& u : backend_.meeting_uploads(1)) {
    SCOPED_TRACE(n);
    EXPECT_EQ(u.file_name, "segment.flac");
    EXPECT_EQ(u.file_type, "audio/flac");
    const auto path = out / fmt::format("{}.flac", n);
    sorv_test::write_file(path, u.flac);
    // flac -t test-decodes each file; metaflac must then report 16000 Hz, one channel and 16 bits.
    EXPECT_EQ(
        sorv_test::run_command("flac -s -t " + sorv_test::shell_quote(path.string())).exit_code, 0);
    auto info = sorv_test::run_command("metaflac --show-sample-rate --show-channels --show-bps " +
                                       sorv_test::shell_quote(path.string()));
    EXPECT_EQ(info.output, "16000\n1\n16\n");
    auto decoded = sorv_test::decode_flac(u.flac);
    ASSERT_TRUE(decoded);
    // Uploads 0 to 3 are the two rotations' 32000-sample segments; 4 and 5 are the final 16000 at
    // stop.
    EXPECT_EQ(decoded->samples.size(), n < 4 ? 32000u : 16000u);
    ++n;
  }
  EXPECT_EQ(n, 6);

  // Python's email package reads each form as sent: four parts in order, the file's name and
  // type, the fields.
  std::vector<std::pair<std::string, std::string>> forms;
  // The front keeps each client connection's bytes, and posted_forms pulls the segment forms out
  // of them.
  for (const auto& stream : front.client_bytes()) {
    for (auto& form : posted_forms(stream, "/meetings/1/segment")) forms.push_back(std::move(form));
  }
  ASSERT_EQ(forms.size(), 6u);
  std::vector<std::string> seen;
  for (const auto& [type, body] : forms) {
    sorv_test::write_file(out / "body", body);
    auto parsed = sorv_test::run_command(
        "/usr/bin/python3 " +
        sorv_test::shell_quote((sorv_test::source_dir() / "tests/support/parse_form.py").string()) +
        " " + sorv_test::shell_quote((out / "body").string()) + " " + sorv_test::shell_quote(type) +
        " " + sorv_test::shell_quote(out.path().string()));
    ASSERT_EQ(parsed.exit_code, 0) << parsed.output;
    auto parts = nlohmann::json::parse(parsed.output);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0]["name"], "file");
    EXPECT_EQ(parts[0]["filename"], "segment.flac");
    EXPECT_EQ(parts[0]["content_type"], "audio/flac");
    EXPECT_EQ(parts[1]["name"], "seq");
    EXPECT_EQ(parts[2]["name"], "stream");
    EXPECT_EQ(parts[3]["name"], "offset_ms");
    seen.push_back(fmt::format("{} {} {}", parts[2]["value"].get<std::string>(),
                               parts[1]["value"].get<std::string>(),
                               parts[3]["value"].get<std::string>()));
  }
  // The forms as read from the wire match the backend's uploads, in the same order.
  EXPECT_EQ(seen, sent(1));
}

TEST_F(MeetingRun, APassingFailureIsRetriedAtStop) {
  ASSERT_TRUE(start("in_person"));
  backend_.queue("POST", "/meetings/1/segment", Reply::text(503, "busy"));
  feed("me", tone(16000));
  rotate();
  EXPECT_TRUE(std::filesystem::exists(folder(1) / "seg-me-00000.flac"));
  feed("me", tone(16000));
  rotate();  // the rotation goes on
  feed("me", tone(8000));
  auto stopped = stop();
  ASSERT_TRUE(stopped) << fmt_app_error(stopped.error());
  // seq 0 met the 503 and stayed on disk while seq 1 went up. At stop the final seq 2 is sent
  // before the kept seq 0 is retried.
  EXPECT_EQ(sent(1), (std::vector<std::string>{"me 1 60000", "me 2 120000", "me 0 0"}));
  EXPECT_FALSE(std::filesystem::exists(folder(1)));
}

TEST_F(MeetingRun, AnExpiredTokenAtStopKeepsTheAudioUntilThePendingRetryFinishesIt) {
  ASSERT_TRUE(start("in_person"));
  feed("me", tone(16000));
  // The final segment and its retry at stop are refused with 401: passing failures.
  backend_.queue("POST", "/meetings/1/segment", Reply::json(401, {{"error", "expired"}}));
  // The two 401s meet the final segment and the stop's retry of it, so both of the stop's attempts
  // fail.
  backend_.queue("POST", "/meetings/1/segment", Reply::json(401, {{"error", "expired"}}));
  auto stopped = stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(fmt_app_error(stopped.error()),
            "Meeting upload is incomplete. Pending audio remains on this device; the meeting has "
            "not been finalized.");
  // The stop asked for the pending retry, which now gets through.
  ASSERT_TRUE(env_.pending->wait_idle(10s));
  EXPECT_FALSE(std::filesystem::exists(folder(1)));
  EXPECT_EQ(sent(1), (std::vector<std::string>{"me 0 0"}));
  EXPECT_EQ(backend_.meeting(1)["status"], "finished");
  // The pages, which last heard that the stop failed, are told the meeting is saved after all.
  const auto finished = app_->events_named("sorv:meeting-finished");
  // Exactly one sorv:meeting-finished event is sent, and its payload is the meeting id.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].payload, 1);
}

TEST_F(MeetingRun, PendingRecordsSurviveUntilTheBackendHeals) {
  ASSERT_TRUE(start("in_person"));
  feed("me", tone(16000));
  set(url_, std::optional<std::string>("http://127.0.0.1:1"));  // the backend is unreachable
  // Port 1 on the loopback refuses connections, so the stop and the retry it starts both fail, and
  // the segment stays with a pending record.
  ASSERT_FALSE(stop());
  ASSERT_TRUE(env_.pending->wait_idle(10s));
  EXPECT_TRUE(app_->events_named("sorv:meeting-finished").empty());
  auto record = read_pending_record(*mp_.files, folder(1));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, "in_person");
  // The record keeps the meeting's kind. audio_failed stays false because no audio was lost, only
  // not yet sent.
  EXPECT_FALSE(record->audio_failed);
  EXPECT_EQ(sorv_test::mode_of(folder(1) / "seg-me-00000.flac"), 0600u);
  EXPECT_EQ(sorv_test::mode_of(folder(1) / "pending.json"), 0600u);

  // A sweep a week later keeps it; the next start's retry uploads and finishes it.
  std::filesystem::last_write_time(folder(1), std::filesystem::file_time_type::clock::now() - 168h);
  set(url_, std::optional<std::string>(backend_.url()));
  ASSERT_TRUE(start("in_person"));
  ASSERT_TRUE(env_.pending->wait_idle(10s));
  EXPECT_FALSE(std::filesystem::exists(folder(1)));
  EXPECT_EQ(backend_.meeting(1)["status"], "finished");
  EXPECT_TRUE(std::filesystem::exists(folder(2)));  // the new meeting's folder stays
  const auto finished = app_->events_named("sorv:meeting-finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].payload, 1);
}

TEST_F(MeetingRun, AFailedFinalMeStillSendsThemAndAnswersTheFirstError) {
  ASSERT_TRUE(start("video_call"));
  feed("me", tone(16000));
  feed("them", tone(16000));
  // "me" can neither be kept on disk nor uploaded from memory: its audio is lost.
  mp_.files->fail_writes_if(
      [](const auto& p) { return p.filename().string().starts_with("seg-me-"); });
  // The 503 meets the final "me" upload, whose file cannot be written either. "them" still goes
  // up, and the stop answers with the first error, the disk's.
  backend_.queue("POST", "/meetings/1/segment", Reply::text(503, "busy"));
  auto stopped = stop();
  mp_.files->heal();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(fmt_app_error(stopped.error()), "io: No space left on device (os error 28)");
  EXPECT_EQ(sent(1), (std::vector<std::string>{"them 0 0"}));
  // The lost audio is recorded: the retry finishes the meeting on what arrived.
  ASSERT_TRUE(env_.pending->wait_idle(10s));
  EXPECT_EQ(backend_.meeting(1)["status"], "finished");
  EXPECT_FALSE(std::filesystem::exists(folder(1)));
}

// A stop walked through every write failure (segment files, their removal, the pending
// record): no audio is lost while the backend takes it, a stop that fails says so, and once
// the disk heals the pending retry finishes the meeting on all of its audio.
TEST_F(MeetingRun, EveryWriteFailureAtStopLosesNoAudio) {
  std::int64_t id = 0;
  sorv_test::walk_both_write_faults(
      *mp_.files,
      [&] {
        ASSERT_TRUE(start("video_call"));
        ASSERT_TRUE(env_.pending->wait_idle(10s));
        id = registered_id();
        feed("me", tone(16000));
        feed("them", tone(16000));
      },
      [&] { return stop(); },
      [&](const sorv_test::WriteFaultRun& run, const sorv_lib::Result<Meeting>& stopped) {
        // A stop that met no failing write must succeed.
        if (!run.failed) {
          ASSERT_TRUE(stopped) << fmt_app_error(stopped.error());
        }
        // Each stream's seq 0 must have arrived at least once; allowing more lets a retry resend a
        // segment the backend already had.
        const auto both = [&] {
          const auto all = sent(id);
          return std::count(all.begin(), all.end(), "me 0 0") >= 1 &&
                 std::count(all.begin(), all.end(), "them 0 0") >= 1;
        };
        // A successful stop has sent both first segments and removed the folder; a failed one must
        // still give an error text.
        if (stopped) {
          EXPECT_TRUE(both()) << fmt::format("{}", fmt::join(sent(id), ", "));
          EXPECT_FALSE(std::filesystem::exists(folder(id)));
        } else {
          EXPECT_FALSE(fmt_app_error(stopped.error()).empty());
        }
        // Healed: the next start's sweep records segment files the stop could not, and a pass
        // of the retry finishes what the stop left.
        ASSERT_TRUE(env_.pending->wait_idle(10s));
        sweep_orphaned_segments(env_.meetings_dir, *mp_.files,
                                std::filesystem::file_time_type::clock::now());
        spawn_pending_retry(env_);
        ASSERT_TRUE(env_.pending->wait_idle(10s));
        EXPECT_EQ(backend_.meeting(id)["status"], "finished");
        EXPECT_TRUE(both()) << fmt::format("{}", fmt::join(sent(id), ", "));
        EXPECT_FALSE(std::filesystem::exists(folder(id)));
      });
}

TEST_F(MeetingRun, RefusedSegmentStopsTheRotationAndBlocksTheFinish) {
  ASSERT_TRUE(start("in_person"));
  backend_.queue("POST", "/meetings/1/segment", Reply::json(413, {{"error", "too large"}}));
  feed("me", tone(16000));
  // rotate(false) does not wait for another turn, because the 413 ends the rotation.
  rotate(false);  // the refusal ends the rotation
  ASSERT_TRUE(
      eventually([&] { return slot_->read([](const auto& m) { return m->audio_failed; }); }));
  // Exactly one rotation ran, and no wait appears within 100 ms.
  EXPECT_TRUE(slot_->read([](const auto& m) { return m->rotations == 1; }));
  EXPECT_FALSE(ticker_.wait_pending(1, 100ms));
  feed("me", tone(16000));
  auto stopped = stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(fmt_app_error(stopped.error()),
            "Some meeting audio could not be saved or uploaded. This meeting has not been "
            "finalized; check pending audio before recording again.");
  // The refused file was tried once more at stop (and then deleted); the final segment went
  // up too. The lost rotation still blocks the finish.
  EXPECT_EQ(sent(1), (std::vector<std::string>{"me 1 60000", "me 0 0"}));
  EXPECT_EQ(backend_.count("POST", "/meetings/1/segment"), 3u);
  EXPECT_FALSE(std::filesystem::exists(folder(1) / "seg-me-00000.flac"));
}

TEST_F(MeetingRun, StopFailures) {
  struct Case {
    const char* what;
    std::function<void(std::int64_t id)> arrange;
    std::string error;
    bool folder_stays;  // once the pending retry the stop started has run
  };
  const auto finish = [](std::int64_t id) { return fmt::format("/meetings/{}/finish", id); };
  // Stray files that do not parse as segment names block the finish and stay. A 500 on finish for
  // both the stop and its retry keeps the folder. A 409 both times is final, and the retry drops
  // the folder. A 502 on loading the finished meeting fails the stop, while the emptied folder
  // waits for the sweep.
  const std::vector<Case> cases = {
      {"files that are not ours stay and block the finish",
       [&](std::int64_t id) {
         sorv_test::write_file(folder(id) / "notes.flac", "x");
         sorv_test::write_file(folder(id) / "seg-me.flac", "x");
       },
       "Meeting upload is incomplete. Pending audio remains on this device; the meeting has not "
       "been finalized.",
       true},
      {"the finish fails (again for the retry): pending",
       [&](std::int64_t id) {
         backend_.queue("POST", finish(id), Reply::text(500, "down"));
         backend_.queue("POST", finish(id), Reply::text(500, "down"));
       },
       "Could not finish the meeting (500 Internal Server Error)", true},
      {"the backend refuses the finish for good: the retry lets the folder go",
       [&](std::int64_t id) {
         backend_.queue("POST", finish(id), Reply::json(409, {{"error", "Already finished"}}));
         backend_.queue("POST", finish(id), Reply::json(409, {{"error", "Already finished"}}));
       },
       "Already finished", false},
      {"the finished meeting does not load: the empty folder waits for the sweep",
       [&](std::int64_t id) {
         backend_.queue("GET", fmt::format("/meetings/{}", id), Reply::text(502, "<html>"));
       },
       "Could not load that meeting (502 Bad Gateway)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(start("in_person"));
    // The start spawns a pending retry; it is let end first, so the replies queued next meet the
    // stop.
    ASSERT_TRUE(env_.pending->wait_idle(10s));
    const auto id = registered_id();
    c.arrange(id);
    auto stopped = stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(fmt_app_error(stopped.error()), c.error);
    EXPECT_EQ(registered_id(), -1);
    ASSERT_TRUE(env_.pending->wait_idle(10s));
    // folder_stays is judged only after the retry the stop started has ended.
    EXPECT_EQ(std::filesystem::exists(folder(id)), c.folder_stays);
  }
  // With nothing registered, stop refuses at once.
  auto none = stop();
  ASSERT_FALSE(none);
  EXPECT_EQ(fmt_app_error(none.error()), "No meeting is recording.");
}

TEST_F(MeetingRun, OperationsExcludeEachOther) {
  ASSERT_TRUE(start("in_person"));
  // A stop waiting on its finish holds the flag: a second stop, a cancel and a start are
  // refused at once, without a request.
  std::promise<void> release;
  auto released = release.get_future().share();
  // The handler blocks until release is set, holding the first stop inside its finish request and
  // so inside its operation.
  backend_.on("POST", "/meetings/1/finish", [released](const sorv_test::RecordedRequest&) {
    released.wait();
    return Reply::json(200, {{"ok", true}});
  });
  auto first = asio::co_spawn(runtime_->executor(), stop_meeting(env_), asio::use_future);
  ASSERT_TRUE(backend_.wait_for("POST", "/meetings/1/finish", 1));
  // Both calls run, in list order, before the loop, and each is refused at once while the first
  // stop holds the flag.
  for (auto r : {run(cancel_meeting(env_)), start("in_person")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_app_error(r.error()), "Wait for the meeting operation to finish.");
  }
  // The second stop also returns at once with the refusal; its result is only read after the
  // release.
  auto second = stop();
  EXPECT_TRUE(meeting_active(*slot_));
  release.set_value();
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt_app_error(second.error()), "Wait for the meeting operation to finish.");
  auto done = first.get();
  ASSERT_TRUE(done) << fmt_app_error(done.error());
  // Only the first start created a meeting; the refused start sent no request.
  EXPECT_EQ(backend_.count("POST", "/meetings"), 1u);
  EXPECT_FALSE(meeting_active(*slot_));
}

TEST_F(MeetingRun, CancelWhileOfflineRemovesTheMeetingHereAndAnswersTheBackendsText) {
  // A cancel with nothing recording succeeds.
  ASSERT_TRUE(run(cancel_meeting(env_)));  // nothing records: no error
  ASSERT_TRUE(start("video_call"));
  feed("me", tone(16000));
  rotate();
  set(url_, std::optional<std::string>("http://127.0.0.1:1"));
  auto cancelled = run(cancel_meeting(env_));
  ASSERT_FALSE(cancelled);
  // Offline, the cancel reports the http error, yet everything local is undone: the slot is
  // cleared, the folder removed, busy_since cleared and every stream closed.
  EXPECT_TRUE(fmt_app_error(cancelled.error()).starts_with("http: "));
  EXPECT_EQ(registered_id(), -1);
  EXPECT_FALSE(std::filesystem::exists(folder(1)));
  EXPECT_EQ(get(busy_since_), std::nullopt);
  EXPECT_EQ(mp_.audio->open_streams(), 0);
  // The rotation ends at its next turn.
  ticker_.advance(env_.rotation_interval);
  // At its next turn the rotation finds no meeting and does not wait again.
  EXPECT_FALSE(ticker_.wait_pending(1, 200ms));
}

TEST_F(MeetingRun, ExitStopsTheCapturesAndLeavesTheFilesForTheNextStart) {
  ASSERT_TRUE(start("video_call"));
  const auto running = slot_->read([](const auto& m) { return m->running; });
  // The 503 meets the rotation's "me" upload, so its file stays, while "them" goes up.
  backend_.queue("POST", "/meetings/1/segment", Reply::text(503, "busy"));  // "me" stays
  feed("me", tone(16000));
  feed("them", tone(16000, 0.1f, 440));
  rotate();
  ASSERT_TRUE(std::filesystem::exists(folder(1) / "seg-me-00000.flac"));
  EXPECT_EQ(mp_.audio->open_streams(), 2);

  stop_meeting_captures(*slot_);  // the captures end and no record is written (a killed program)
  EXPECT_EQ(registered_id(), -1);
  EXPECT_FALSE(running->load());
  EXPECT_EQ(mp_.audio->open_streams(), 0);
  EXPECT_TRUE(std::filesystem::exists(folder(1) / "seg-me-00000.flac"));
  EXPECT_EQ(backend_.count("POST", "/meetings/1/finish"), 0u);
  // One more interval lets the rotation notice that the meeting is gone.
  ticker_.advance(env_.rotation_interval);
  EXPECT_FALSE(ticker_.wait_pending(1, 200ms));  // the rotation has ended

  // The next start finds the files without a record: they become pending audio, which its
  // retry uploads before finishing that meeting.
  ASSERT_TRUE(start("in_person"));
  ASSERT_TRUE(env_.pending->wait_idle(10s));
  EXPECT_FALSE(std::filesystem::exists(folder(1)));
  // "them 0 0" went up during the rotation. "me 0 0" went up only in the retry, after the next
  // start made the leftover file pending audio.
  EXPECT_EQ(sent(1), (std::vector<std::string>{"them 0 0", "me 0 0"}));
  EXPECT_EQ(backend_.meeting(1)["status"], "finished");
}

// The program ends while a meeting records: what was said since the last segment is kept on
// disk with a pending record, and the next start uploads it and finishes the meeting.
TEST_F(MeetingRun, ExitKeepsWhatWasSaidSinceTheLastSegmentForTheNextStart) {
  struct Case {
    const char* what;
    std::string kind;
    int rotations;                  // segments cut before the exit
    bool lose_exit_me;              // the exit's "me" file cannot be written
    std::vector<std::string> sent;  // every upload once the next start has run
  };
  const std::vector<Case> cases = {
      {"half a minute in person, no segment cut yet", "in_person", 0, false, {"me 0 0"}},
      {"a video call after two segments",
       "video_call",
       2,
       false,
       {"me 0 0", "them 0 0", "me 1 60000", "them 1 60000", "me 2 120000", "them 2 120000"}},
      {"the disk refuses the last \"me\": lost audio, finished on what was kept",
       "video_call",
       1,
       true,
       {"me 0 0", "them 0 0", "them 1 60000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(start(c.kind));
    ASSERT_TRUE(env_.pending->wait_idle(10s));
    const auto id = registered_id();
    const bool call = c.kind == "video_call";
    for (int i = 0; i < c.rotations; ++i) {
      feed("me", tone(16000));
      if (call) feed("them", tone(16000, 0.1f, 440));
      rotate();
    }
    // The words since the last segment.
    feed("me", tone(8000));
    if (call) feed("them", tone(8000, 0.1f, 440));
    // The fault covers only "me" segment files, so the exit's "me" file is lost while "them" is
    // written, and the record says audio_failed.
    if (c.lose_exit_me) {
      mp_.files->fail_writes_if(
          [](const auto& p) { return p.filename().string().starts_with("seg-me-"); });
    }
    // No waiting follows: by the time set_meeting_aside returns, the slot is empty, the streams
    // are closed and the record is written.
    set_meeting_aside(env_, "the program is ending");
    mp_.files->heal();
    EXPECT_EQ(registered_id(), -1);
    EXPECT_EQ(mp_.audio->open_streams(), 0);
    const auto record = read_pending_record(*mp_.files, folder(id));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, id);
    EXPECT_EQ(record->kind, c.kind);
    EXPECT_EQ(record->audio_failed, c.lose_exit_me);
    // The exit's segment takes the next seq, equal to rotations, padded to five digits as
    // segment_file_name writes it.
    const std::string last = fmt::format("{:05}", c.rotations);
    EXPECT_EQ(std::filesystem::exists(folder(id) / ("seg-me-" + last + ".flac")), !c.lose_exit_me);
    EXPECT_EQ(std::filesystem::exists(folder(id) / ("seg-them-" + last + ".flac")), call);
    EXPECT_EQ(backend_.count("POST", fmt::format("/meetings/{}/finish", id)), 0u);

    // The next start's retry sends the kept segments (half a second each) and finishes.
    spawn_pending_retry(env_);
    ASSERT_TRUE(env_.pending->wait_idle(10s));
    auto all = sent(id);
    // Both lists are sorted, because only the set of uploads is fixed, not the order between the
    // rotations' and the retry's.
    std::sort(all.begin(), all.end());
    auto wanted = c.sent;
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(all, wanted);
    for (const auto& u : backend_.meeting_uploads(id)) {
      // Only the exit's segments are decoded; each holds the 8000 samples fed after the last
      // rotation, half a second.
      if (u.seq != std::to_string(c.rotations)) continue;
      auto decoded = sorv_test::decode_flac(u.flac);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->samples.size(), 8000u) << u.stream;
    }
    EXPECT_EQ(backend_.meeting(id)["status"], "finished");
    EXPECT_FALSE(std::filesystem::exists(folder(id)));
  }
}

// Segment files without a record (the program was killed during a meeting, or ended while a
// stop was still uploading) are taken up when the program starts again, with no new meeting.
TEST_F(MeetingRun, SegmentsLeftWithoutARecordAreUploadedAfterTheNextProgramStart) {
  ASSERT_TRUE(start("in_person"));
  // The 503 keeps seq 0 on disk, and stop_meeting_captures then leaves it without a pending.json.
  backend_.queue("POST", "/meetings/1/segment", Reply::text(503, "busy"));
  feed("me", tone(16000));
  rotate();
  stop_meeting_captures(*slot_);  // the program ends without a word
  ASSERT_TRUE(std::filesystem::exists(folder(1) / "seg-me-00000.flac"));
  ASSERT_FALSE(std::filesystem::exists(folder(1) / "pending.json"));
  // adopt_orphaned_segments leaves this empty folder alone even at 48 hours old, while the sweep
  // above removes empty folders older than a day.
  std::filesystem::create_directories(folder(9));  // an empty folder: left alone
  std::filesystem::last_write_time(folder(9), std::filesystem::file_time_type::clock::now() - 48h);

  // What the program's start does.
  adopt_orphaned_segments(env_.meetings_dir, *mp_.files);
  // adopt writes the missing record, and the retry uploads and finishes meeting 1 without any new
  // meeting being started.
  spawn_pending_retry(env_);
  ASSERT_TRUE(env_.pending->wait_idle(10s));
  EXPECT_EQ(sent(1), (std::vector<std::string>{"me 0 0"}));
  EXPECT_EQ(backend_.meeting(1)["status"], "finished");
  EXPECT_FALSE(std::filesystem::exists(folder(1)));
  EXPECT_TRUE(std::filesystem::exists(folder(9)));
}

// A meeting set aside because its account signed out goes up only once that account is signed
// in again: never under another account's session, nor while nobody is signed in.
TEST_F(MeetingRun, AMeetingSetAsideAtSignOutWaitsForItsOwnAccount) {
  std::optional<std::string> account = "anna@example.com";
  // The account is read through env_ on every call, so changing it between retries changes what
  // each retry sees.
  env_.account = [this, &account] { return get(account); };
  ASSERT_TRUE(start("in_person"));
  feed("me", tone(16000));
  set_meeting_aside(env_, "signed out");
  EXPECT_EQ(registered_id(), -1);
  EXPECT_EQ(mp_.audio->open_streams(), 0);
  const auto record = read_pending_record(*mp_.files, folder(1));
  ASSERT_TRUE(record);
  // The record keeps the account that was signed in when the meeting was set aside.
  EXPECT_EQ(record->account, "anna@example.com");

  // Neither another account nor no account may send it: each retry pass leaves the segment in
  // place and the backend without uploads.
  for (const std::optional<std::string>& other :
       {std::optional<std::string>("bob@example.com"), std::optional<std::string>()}) {
    SCOPED_TRACE(other.value_or("signed out"));
    set(account, other);
    spawn_pending_retry(env_);
    ASSERT_TRUE(env_.pending->wait_idle(10s));
    EXPECT_TRUE(sent(1).empty());
    EXPECT_TRUE(std::filesystem::exists(folder(1) / "seg-me-00000.flac"));
  }
  set(account, std::optional<std::string>("anna@example.com"));
  spawn_pending_retry(env_);
  ASSERT_TRUE(env_.pending->wait_idle(10s));
  EXPECT_EQ(sent(1), (std::vector<std::string>{"me 0 0"}));
  EXPECT_EQ(backend_.meeting(1)["status"], "finished");
  EXPECT_FALSE(std::filesystem::exists(folder(1)));
}

TEST_F(MeetingRun, DeletingAMeetingAlsoDropsItsPendingAudio) {
  ASSERT_TRUE(start("in_person"));
  feed("me", tone(16000));
  set(url_, std::optional<std::string>("http://127.0.0.1:1"));
  ASSERT_FALSE(stop());
  ASSERT_TRUE(env_.pending->wait_idle(10s));
  ASSERT_TRUE(std::filesystem::exists(folder(1) / "pending.json"));
  set(url_, std::optional<std::string>(backend_.url()));
  // delete_meeting also removes the local folder with its pending record and segment.
  ASSERT_TRUE(run(delete_meeting(env_, 1)));
  EXPECT_FALSE(std::filesystem::exists(folder(1)));

  // The recording meeting's folder is never touched.
  ASSERT_TRUE(start("in_person"));
  // Deleting meeting 2 while it records leaves its folder in place.
  ASSERT_TRUE(run(delete_meeting(env_, 2)));
  EXPECT_TRUE(std::filesystem::exists(folder(2)));
}

}  // namespace
}  // namespace sorv_lib::meeting
