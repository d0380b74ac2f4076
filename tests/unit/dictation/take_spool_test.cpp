// Takes kept on disk until their text is in the history: the kept files, the re-sending of
// kept takes through the stand-in relay over loopback, one history row per take however often
// it was sent, the account and mode a kept take waits for, and a take refused for good.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "audio/vad.h"
#include "commands/context.h"
#include "commands/dispatch.h"
#include "dictation/take.h"
#include "dictation/take_spool.h"
#include "platform/held_notices.h"
#include "store/queries.h"
#include "support/child_process.h"
#include "support/sqlite_shell.h"
#include "support/write_faults.h"
#include "unit/dictation/take_rig.h"

namespace sorv_lib {
namespace {

using namespace std::chrono_literals;
using sorv_test::eventually;
using sorv_test::Reply;
using sorv_test::StandInAuth;
using sorv_test::StandInBackend;
using sorv_test::take_audio;
using sorv_test::TakeRig;

std::string rows(const TakeRig& rig) {
  return sorv_test::sqlite3_shell(rig.dir / "sorv.sqlite",
                                  ".mode list\nSELECT timestamp, polished_text, user_key FROM "
                                  "transcriptions ORDER BY id;")
      .output;
}

std::size_t kept_files(const TakeRig& rig) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(rig.dir / "unsent", ec)) {
    (void)e;
    ++n;
  }
  return n;
}

std::vector<std::int16_t> tone(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
  return out;
}

KeptTake kept_take(std::int64_t spoken_at_ms, std::optional<std::string> account) {
  KeptTake t;
  t.id = new_take_id();
  t.account = std::move(account);
  t.mode = TakeMode::Relay;
  t.spoken_at_ms = spoken_at_ms;
  t.duration_ms = 1500;
  t.speech_ms = 1000;
  return t;
}

// The 16-bit little-endian bytes a recording's file holds for these samples.
std::string raw_bytes(const std::vector<float>& samples) {
  std::string out;
  for (const std::int16_t v : vad::to_i16(samples)) {
    out += static_cast<char>(static_cast<std::uint16_t>(v) & 0xff);
    out += static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
  }
  return out;
}

std::size_t file_size_or_0(const std::filesystem::path& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

// A take's files as a crash leaves them: the folder copied, whatever runs on.
void copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy_file(e.path(), to / e.path().filename());
  }
}

// Sends the kept takes again and returns once that batch has ended.
bool resend(Take& take) {
  return take.resend_kept_takes().wait_for(10s) == std::future_status::ready;
}

// A take whose services write its file every 10 ms, from the rig's own.
std::shared_ptr<Take> quick_spooling_take(TakeRig& rig,
                                          const std::function<void(TakeServices&)>& change = {}) {
  TakeServices services = rig.take->services();
  services.spool_interval = 10ms;
  if (change) change(services);
  return Take::create(std::move(services));
}

// The recording's samples go to its file while it records, each batch made durable: what a
// crash leaves is the record and every sample up to the last batch, privately. A failed write
// is cut off and tried again, so the file never holds a sample twice or out of place.
TEST(TakeSpool, ARecordingTakeIsOnDiskWhileItRecords) {
  struct Case {
    const char* name;
    bool failing_appends;
  };
  for (const Case c : {Case{"a healthy disk", false}, Case{"appends failing for a while", true}}) {
    SCOPED_TRACE(c.name);
    sorv_test::TempDir dir;
    platform::MemoryPlatform mp;
    TakeSpool spool(mp.files, dir.path());
    auto buffer = std::make_shared<dsp::SampleBuffer>();
    const std::vector<float> first = take_audio(0.1, 0.5, 0.1);
    const std::vector<float> second = take_audio(0.0, 0.7, 0.2);
    KeptTake take = kept_take(1'700'000'000'000, "ann@example.com");
    take.started_at_ms = 1'700'000'000'000;
    take.device = "Desk Mic (USB)";
    auto live = spool.begin(take, buffer, 10ms);
    ASSERT_TRUE(eventually([&] { return spool.list().takes.size() == 1; }, 10s));
    if (c.failing_appends) {
      mp.files->fail_writes_if(
          [](const std::filesystem::path& p) { return p.extension() == ".pcm"; });
    }
    {
      std::lock_guard lock(buffer->mutex);
      buffer->samples = first;
    }
    if (c.failing_appends) {
      // Nothing of the samples lands in the file while the disk refuses.
      ASSERT_TRUE(eventually([&] { return mp.files->writes_failed() >= 3; }, 10s));
      EXPECT_EQ(live->samples_written(), 0u);
      mp.files->heal();
    }
    ASSERT_TRUE(eventually([&] { return live->samples_written() == first.size(); }, 10s));
    {
      std::lock_guard lock(buffer->mutex);
      buffer->samples.insert(buffer->samples.end(), second.begin(), second.end());
    }
    std::vector<float> all = first;
    all.insert(all.end(), second.begin(), second.end());
    ASSERT_TRUE(eventually([&] { return live->samples_written() == all.size(); }, 10s));

    const SpoolContents contents = spool.list();
    ASSERT_EQ(contents.takes.size(), 1u);
    const KeptTake& listed = contents.takes[0];
    EXPECT_TRUE(listed.unfinished);
    EXPECT_EQ(listed.id, take.id);
    EXPECT_EQ(listed.account, take.account);
    EXPECT_EQ(listed.device, "Desk Mic (USB)");
    EXPECT_EQ(listed.started_at_ms, take.started_at_ms);
    EXPECT_EQ(sorv_test::read_file(listed.raw), raw_bytes(all));
    EXPECT_EQ(sorv_test::mode_of(spool.folder()), 0700u);
    EXPECT_EQ(sorv_test::mode_of(listed.raw), 0600u);
    EXPECT_EQ(sorv_test::mode_of(listed.record), 0600u);
    auto read_back = spool.raw_samples(listed);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(read_back->size(), all.size());

    // Discarded (the take was cancelled): its files go.
    live->discard();
    live->wait_stopped();
    EXPECT_TRUE(std::filesystem::is_empty(spool.folder()));
  }
}

// A take's writer is done with its files once the LiveTakeFile is gone, even when the take
// ends as it starts: a stopped take is on disk for the next start, a discarded one is gone,
// and nothing is left writing into a folder (or a process) that goes next.
TEST(TakeSpool, ALiveTakeFileLetGoLeavesNoWriterBehind) {
  struct Case {
    const char* name;
    bool discard;
  };
  for (const Case c : {Case{"stopped", false}, Case{"discarded", true}}) {
    SCOPED_TRACE(c.name);
    sorv_test::TempDir dir;
    platform::MemoryPlatform mp;
    TakeSpool spool(mp.files, dir.path());
    auto buffer = std::make_shared<dsp::SampleBuffer>();
    buffer->samples = take_audio(0.1, 0.3, 0.1);
    auto live = spool.begin(kept_take(1'700'000'000'000, "ann@example.com"), buffer, 10ms);
    if (c.discard) {
      live->discard();
    } else {
      live->stop();
    }
    live.reset();
    const SpoolContents contents = spool.list();
    if (c.discard) {
      EXPECT_TRUE(contents.takes.empty());
      EXPECT_TRUE(contents.strays.empty());
    } else {
      ASSERT_EQ(contents.takes.size(), 1u);
      EXPECT_TRUE(contents.takes[0].unfinished);
    }
  }
}

TEST(TakeSpool, KeepsTheAudioAndItsRecordPrivatelyAndReadsThemBack) {
  sorv_test::TempDir dir;
  auto files = platform::make_local_file_system();
  TakeSpool spool(files, dir.path());
  const auto samples = tone(20000);
  auto later = spool.keep(samples, kept_take(2'000'000'000'500, "ann@example.com"));
  auto earlier = spool.keep(tone(16000), kept_take(2'000'000'000'100, std::nullopt));
  ASSERT_TRUE(later && earlier);
  EXPECT_EQ(sorv_test::mode_of(spool.folder()), 0700u);
  EXPECT_EQ(sorv_test::mode_of(later->audio), 0600u);
  EXPECT_EQ(sorv_test::mode_of(later->record), 0600u);

  const SpoolContents contents = spool.list();
  ASSERT_EQ(contents.takes.size(), 2u);
  EXPECT_EQ(contents.unreadable, 0u);
  EXPECT_EQ(contents.takes[0].id, earlier->id);  // oldest first
  EXPECT_EQ(contents.takes[1].account, std::optional<std::string>("ann@example.com"));
  EXPECT_EQ(contents.takes[0].account, std::nullopt);
  auto back = spool.samples(contents.takes[1]);
  ASSERT_TRUE(back) << fmt_app_error(back.error());
  EXPECT_EQ(*back, samples);

  // The answer noted with it survives a reading; removing takes both files.
  KeptTake answered = contents.takes[1];
  answered.transcript = KeptTranscript{"hello", "Hello.", "en"};
  ASSERT_TRUE(spool.update(answered));
  EXPECT_EQ(spool.list().takes[1].transcript, answered.transcript);
  ASSERT_TRUE(spool.remove(answered));
  EXPECT_FALSE(std::filesystem::exists(answered.audio));
  EXPECT_EQ(spool.list().takes.size(), 1u);

  // Audio whose record is missing or damaged is counted, never sent.
  sorv_test::write_file(earlier->record, "{not json");
  sorv_test::write_file(spool.folder() / "take-20240101T000000Z-000003.flac", "old");
  const SpoolContents damaged = spool.list();
  EXPECT_TRUE(damaged.takes.empty());
  EXPECT_EQ(damaged.unreadable, 2u);
}

TEST(TakeSpool, AFailedRecordWriteLeavesNoAudioBehind) {
  sorv_test::TempDir dir;
  platform::MemoryPlatform mp;
  mp.files->fail_writes_if([](const std::filesystem::path& p) { return p.extension() == ".json"; });
  TakeSpool spool(mp.files, dir.path());
  auto kept = spool.keep(tone(16000), kept_take(1'000, std::nullopt));
  EXPECT_FALSE(kept);
  EXPECT_TRUE(spool.list().takes.empty());
  EXPECT_EQ(spool.list().unreadable, 0u);
}

// Keeping, noting and removing a take, walked through every write failure: the take is whole
// or not listed at all, never half, and a failure is the call's error.
TEST(TakeSpool, EveryWriteFailureLeavesTheTakeWholeOrGone) {
  sorv_test::TempDir dir;
  platform::MemoryPlatform mp;
  TakeSpool spool(mp.files, dir.path());
  const auto samples = tone(16000);
  const auto fresh = [&] { std::filesystem::remove_all(spool.folder()); };
  const auto whole = [&](const KeptTake& take) {
    const SpoolContents contents = spool.list();
    ASSERT_EQ(contents.takes.size(), 1u);
    EXPECT_EQ(contents.unreadable, 0u);
    EXPECT_EQ(contents.takes[0].id, take.id);
    EXPECT_EQ(spool.samples(contents.takes[0]), samples);
  };
  const auto nothing_listed = [&] {
    EXPECT_TRUE(spool.list().takes.empty());
    EXPECT_EQ(spool.list().unreadable, 0u);
  };
  using sorv_test::WriteFaultRun;

  // Keeping: on failure nothing is listed; only a disk that fails for good may leave the
  // audio, which is then kept for the user and counted, never sent.
  const KeptTake take = kept_take(1'000, "ann@example.com");
  sorv_test::walk_both_write_faults(
      *mp.files, fresh, [&] { return spool.keep(samples, take); },
      [&](const WriteFaultRun& run, const Result<KeptTake>& kept) {
        if (kept) {
          whole(*kept);
          return;
        }
        EXPECT_TRUE(run.failed);
        EXPECT_EQ(fmt_app_error(kept.error()), "io: No space left on device (os error 28)");
        EXPECT_TRUE(spool.list().takes.empty());
        if (run.fault == sorv_test::Fault::Once) {
          EXPECT_EQ(spool.list().unreadable, 0u);
        }
        auto again = spool.keep(samples, take);
        ASSERT_TRUE(again) << fmt_app_error(again.error());
        whole(*again);
      });

  // Noting the answer: the record reads whole, old or new.
  KeptTake answered;
  sorv_test::walk_both_write_faults(
      *mp.files,
      [&] {
        fresh();
        auto kept = spool.keep(samples, take);
        ASSERT_TRUE(kept);
        answered = *kept;
        answered.transcript = KeptTranscript{"hello", "Hello.", "en"};
      },
      [&] { return spool.update(answered); },
      [&](const WriteFaultRun& run, const Result<void>& noted) {
        whole(answered);
        const auto listed = spool.list().takes.at(0).transcript;
        EXPECT_EQ(listed, noted ? answered.transcript : std::nullopt);
        if (!noted) {
          EXPECT_TRUE(run.failed);
          ASSERT_TRUE(spool.update(answered));
          EXPECT_EQ(spool.list().takes.at(0).transcript, answered.transcript);
        }
      });

  // Removing a take whose text is in the history: what a failure leaves is either the whole
  // take (sent again, and its receipt keeps it to one row) or nothing listed. Audio left
  // without its record would be named to the user as a dictation that could not be sent.
  KeptTake kept;
  sorv_test::walk_both_write_faults(
      *mp.files,
      [&] {
        fresh();
        auto made = spool.keep(samples, take);
        ASSERT_TRUE(made);
        kept = *made;
      },
      [&] { return spool.remove(kept); },
      [&](const WriteFaultRun& run, const Result<void>& removed) {
        if (removed) {
          nothing_listed();
          return;
        }
        EXPECT_TRUE(run.failed);
        if (spool.list().takes.empty()) {
          nothing_listed();
        } else {
          whole(kept);
        }
        ASSERT_TRUE(spool.remove(kept));
        nothing_listed();
        EXPECT_TRUE(std::filesystem::is_empty(spool.folder()));
      });
}

TEST(TakeSpool, RefusedForGoodIsAClientErrorThatNoRetryChanges) {
  struct Case {
    long status;
    bool for_good;
  };
  for (const auto& c : {Case{400, true}, Case{403, true}, Case{413, true}, Case{422, true},
                        Case{401, false}, Case{408, false}, Case{429, false}, Case{500, false},
                        Case{503, false}, Case{0, false}, Case{302, false}}) {
    EXPECT_EQ(refused_for_good(c.status), c.for_good) << c.status;
  }
}

TEST(TakeSpool, NoticesSpeakTheUiLanguage) {
  for (const char* lang : {"en", "es", "fr", "de", "pt", "ja"}) {
    const std::string two = recovered_notice(2, lang);
    EXPECT_NE(two.find('2'), std::string::npos) << lang;
    EXPECT_NE(two, recovered_notice(1, lang)) << lang;
    if (std::string(lang) != "en") {
      EXPECT_NE(two, recovered_notice(2, "en")) << lang;
    }
    // Where a kept take stays is said in words: the folder's name, never a path.
    for (const std::string& text :
         {refused_notice("audio too long for this plan", lang), refused_notice(std::nullopt, lang),
          unreadable_notice(lang), stranded_notice(2, lang),
          with_kept_note(AppError::stt("audio too long for this plan"), lang).text()}) {
      EXPECT_NE(text.find("unsent"), std::string::npos) << lang << ": " << text;
      EXPECT_EQ(text.find('/'), std::string::npos) << lang << ": " << text;
    }
  }
  EXPECT_EQ(refused_notice("audio too long for this plan", "en"),
            "A kept dictation was refused by the service (audio too long for this plan); it stays "
            "in the \"unsent\" folder of Sorvanel's data folder");
  EXPECT_EQ(stranded_notice(2, "pt"),
            "2 ditados guardados não puderam ser reenviados; continuam na pasta “unsent” da pasta "
            "de dados do Sorvanel");
  EXPECT_EQ(recovered_notice(3, "en"), "3 dictations recovered: they are in your history");
}

TEST(TakeHistoryRow, ATakeIsStoredOnceHoweverOftenItIsWritten) {
  TakeRig rig;
  NewHistoryRow row{1'700'000'000, "hi", "Hi.", "en", "", 1000, 800, 1};
  const std::optional<std::string> ann = "ann@example.com";
  auto first = insert_history_row_once(*rig.store, row, "aaaa", ann);
  auto again = insert_history_row_once(*rig.store, row, "aaaa", ann);
  auto other = insert_history_row_once(*rig.store, row, "bbbb", ann);
  ASSERT_TRUE(first && again && other);
  // A take spoken under another account, or with nobody signed in, is not Ann's to keep.
  for (const auto& spoken_by :
       {std::optional<std::string>("bob@example.com"), std::optional<std::string>()}) {
    auto refused = insert_history_row_once(*rig.store, row, "cccc", spoken_by);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt_app_error(refused.error()), "another account is signed in");
  }
  EXPECT_TRUE(first->inserted);
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(again->row_id, first->row_id);
  EXPECT_TRUE(other->inserted);
  EXPECT_EQ(rows(rig), "1700000000|Hi.|ann@example.com\n1700000000|Hi.|ann@example.com\n");
}

// The relay is down for one take and healed for the next: the kept take is sent again after
// the healthy one, its text goes into the history once with the time it was spoken, it is
// not typed, and the user is told once.
TEST(TakeResend, AKeptTakeGoesToTheHistoryAfterTheNextHealthyTake) {
  TakeRig rig;
  // Spoken when the key was let go, 1.5 s after the press.
  const std::int64_t spoken_at = std::chrono::duration_cast<std::chrono::seconds>(
                                     (rig.mp.clock->now_wall() + 1500ms).time_since_epoch())
                                     .count();
  rig.backend.queue("POST", "/transcribe", Reply::json(503, {{"error", "down"}}));
  rig.backend.queue("POST", "/transcribe", Reply::json(503, {{"error", "down"}}));
  ASSERT_FALSE(rig.dictate(take_audio(0.2, 1.0, 0.2), 1500ms));
  EXPECT_EQ(kept_files(rig), 2u);
  rig.mp.clock->advance(std::chrono::minutes(5));

  rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("second", "Second."));
  rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("first", "First."));
  ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.0, 0.2), 1500ms));
  ASSERT_TRUE(eventually([&] { return !rig.app->events_named("sorv:recovered").empty(); }, 10s));
  const std::string history = rows(rig);
  EXPECT_NE(history.find(std::to_string(spoken_at) + "|First.|ann@example.com\n"),
            std::string::npos)
      << history;
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 2) << history;
  ASSERT_EQ(rig.injector->calls().size(), 1u);
  EXPECT_EQ(rig.injector->calls()[0].text, "Second.");
  EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 4u);
  EXPECT_EQ(kept_files(rig), 0u);
  const auto told = rig.app->events_named("sorv:recovered");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload["count"], 1);
  EXPECT_EQ(told[0].payload["text"], "1 dictation recovered: it is in your history");
}

// The program ended after the answer, before the row: the answer kept with the take is
// stored at the next start without a second upload; and a take whose row was written before
// the end is not stored twice.
TEST(TakeResend, AnAnswerKeptWithTheTakeIsStoredOnceWithoutAnotherUpload) {
  TakeRig rig;
  TakeSpool spool(rig.mp.files, rig.dir.path());
  KeptTake answered = kept_take(1'700'000'100'000, "ann@example.com");
  answered.transcript = KeptTranscript{"kept", "Kept.", "en"};
  ASSERT_TRUE(spool.keep(tone(16000), answered));
  KeptTake stored = kept_take(1'700'000'200'000, "ann@example.com");
  auto stored_kept = spool.keep(tone(16000), stored);
  ASSERT_TRUE(stored_kept);
  ASSERT_TRUE(insert_history_row_once(
      *rig.store, NewHistoryRow{1'700'000'200, "row", "Row.", "en", "", 1000, 800, 1}, stored.id,
      stored.account));

  rig.take->resend_kept_takes();
  ASSERT_TRUE(eventually([&] { return kept_files(rig) == 0; }, 10s));
  EXPECT_EQ(rows(rig), "1700000200|Row.|ann@example.com\n1700000100|Kept.|ann@example.com\n");
  EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 0u);
  EXPECT_TRUE(rig.injector->calls().empty());
  // The receipts go with the kept takes.
  EXPECT_EQ(sorv_test::sqlite3_shell(rig.dir / "sorv.sqlite", "SELECT count(*) FROM take_receipts;")
                .output,
            "0\n");
}

// The program ends while a take records (a latched take when the desktop session ends): what
// the take's file lacked is written to it, and the next start measures, checks and encodes it
// and puts its text into the history without typing it. A recording with nothing said in it
// is removed then, without an upload.
TEST(TakeResend, WhatATakeRecordingAtExitHeldIsStoredAtTheNextStart) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    bool spoken;
  };
  const Case cases[] = {
      {"speech", take_audio(0.3, 2.0, 0.3), true},
      {"digital silence", std::vector<float>(16000 * 2, 0.0f), false},
      // A latched take left running: one sentence, then a long quiet behind a noise gate.
      {"one sentence in a long quiet take", take_audio(1.0, 1.5, 40.0, 0.0f), true},
  };
  for (const auto& c : cases) {
    const bool spoken = c.spoken;
    SCOPED_TRACE(c.name);
    TakeRig rig;
    ASSERT_TRUE(rig.start());
    rig.feed(c.audio);
    rig.mp.clock->advance(2600ms);
    rig.take->keep_recording_at_exit();
    EXPECT_FALSE(rig.fields->recording.get());
    EXPECT_FALSE(rig.fields->take_started.get());
    // The record and every sample of the recording, as 16-bit samples.
    ASSERT_EQ(kept_files(rig), 2u);
    const auto kept = TakeSpool(rig.mp.files, rig.dir.path()).list();
    ASSERT_EQ(kept.takes.size(), 1u);
    EXPECT_TRUE(kept.takes[0].unfinished);
    EXPECT_EQ(std::filesystem::file_size(kept.takes[0].raw), 2 * c.audio.size());

    rig.backend.on("POST", "/transcribe", StandInBackend::relay_reply("kept words", "Kept words."));
    rig.take->resend_kept_takes();
    ASSERT_TRUE(eventually([&] { return kept_files(rig) == 0; }, 10s));
    if (!spoken) {
      EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 0u);
      EXPECT_EQ(rows(rig), "");
      continue;
    }
    // Its row has the time it was spoken: its start and the length of what it recorded.
    const auto spoken_at = 1'700'000'000 + c.audio.size() / 16000;
    EXPECT_EQ(rows(rig), std::to_string(spoken_at) + "|Kept words.|ann@example.com\n");
    EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 1u);
    EXPECT_TRUE(rig.injector->calls().empty());
  }
}

// A kept take spoken under another account or mode waits: it is never sent into the history
// of whoever is signed in now.
TEST(TakeResend, AKeptTakeWaitsForItsOwnAccountAndMode) {
  TakeRig rig;
  TakeSpool spool(rig.mp.files, rig.dir.path());
  ASSERT_TRUE(spool.keep(tone(16000), kept_take(1'700'000'100'000, "bob@example.com")));
  KeptTake own_keys = kept_take(1'700'000'150'000, "ann@example.com");
  own_keys.mode = TakeMode::OwnKeys;
  ASSERT_TRUE(spool.keep(tone(16000), own_keys));
  // The newest one is Ann's, through the relay: the batch reaches it after the other two.
  ASSERT_TRUE(spool.keep(tone(16000), kept_take(1'700'000'200'000, "ann@example.com")));
  rig.backend.on("POST", "/transcribe", StandInBackend::relay_reply("x", "Kept words."));

  rig.take->resend_kept_takes();
  ASSERT_TRUE(eventually([&] { return !rig.app->events_named("sorv:recovered").empty(); }, 10s));
  EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 1u);
  EXPECT_EQ(kept_files(rig), 4u);
  EXPECT_EQ(rows(rig), "1700000200|Kept words.|ann@example.com\n");

  // Bob signs in: his take goes to his history, and only there; the own-key take still waits.
  rig.store->set_user_key("bob@example.com");
  rig.take->resend_kept_takes();
  ASSERT_TRUE(eventually([&] { return kept_files(rig) == 2; }, 10s));
  EXPECT_EQ(rows(rig),
            "1700000200|Kept words.|ann@example.com\n1700000100|Kept words.|bob@example.com\n");
  EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 2u);
}

// The account changes while a kept take is being sent again: its text does not go into the
// history of the account signed in now. It waits, with the answer kept, and goes into its own
// account's history once that account is back, without another upload.
TEST(TakeResend, AnAccountChangeDuringTheSendingKeepsTheTakeOutOfTheOtherHistory) {
  TakeRig rig;
  TakeSpool spool(rig.mp.files, rig.dir.path());
  ASSERT_TRUE(spool.keep(tone(16000), kept_take(1'700'000'100'000, "ann@example.com")));
  rig.backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest&) {
    rig.store->set_user_key("bob@example.com");  // Bob signs in meanwhile
    return StandInBackend::relay_reply("x", "Ann's words.");
  });
  rig.take->resend_kept_takes();
  // The answer is noted with the take once the row could not be written.
  ASSERT_TRUE(eventually(
      [&] {
        const auto kept = spool.list();
        return kept.takes.size() == 1 && kept.takes[0].transcript.has_value();
      },
      10s));
  EXPECT_EQ(rows(rig), "");
  rig.take->paste_last();
  EXPECT_TRUE(rig.injector->calls().empty());

  rig.store->set_user_key("ann@example.com");
  rig.take->resend_kept_takes();
  ASSERT_TRUE(eventually([&] { return kept_files(rig) == 0; }, 10s));
  EXPECT_EQ(rows(rig), "1700000100|Ann's words.|ann@example.com\n");
  EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 1u);
}

// A take kept while nobody was signed in has no history to go to: the takes after it do not
// upload it again and again.
TEST(TakeResend, ATakeKeptWithNobodySignedInIsNotUploadedAgain) {
  TakeRig rig;
  rig.store->set_user_key(std::nullopt);
  rig.backend.queue("POST", "/transcribe", Reply::json(503, {{"error", "down"}}));
  rig.backend.queue("POST", "/transcribe", Reply::json(503, {{"error", "down"}}));  // the retry
  ASSERT_FALSE(rig.dictate(take_audio(0.2, 1.0, 0.2), 1500ms));
  EXPECT_EQ(kept_files(rig), 2u);
  rig.backend.on("POST", "/transcribe", StandInBackend::relay_reply("x", "Typed."));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.0, 0.2), 1500ms));
    rig.take->resend_kept_takes();
  }
  // Signed in, a take of the account goes through with its own re-send after it: by then
  // every earlier batch has been through the kept take and passed it by.
  rig.store->set_user_key("ann@example.com");
  TakeSpool spool(rig.mp.files, rig.dir.path());
  ASSERT_TRUE(spool.keep(tone(16000), kept_take(1'700'000'100'000, "ann@example.com")));
  rig.take->resend_kept_takes();
  ASSERT_TRUE(eventually([&] { return !rig.app->events_named("sorv:recovered").empty(); }, 10s));
  // The first take and its retry, three more takes, and Ann's kept one.
  EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 6u);
  EXPECT_EQ(kept_files(rig), 2u);  // the take of nobody's stays on disk
}

// The relay refuses a take for good: it stays on disk, marked, the user is told where, and it
// is not sent again with the next takes; the next start names it once.
// The session expires while a take is sent (the relay refuses the token and the refresh is
// refused too): the take is kept, and it goes into the history as soon as the user has signed
// in again and the pages ask for the account, not only after the next dictation.
TEST(TakeResend, ATakeKeptWhenTheSessionExpiredGoesOutAfterTheNextSignIn) {
  TakeRig rig;
  rig.backend.queue("POST", "/transcribe", Reply::json(401, {{"error", "expired"}}));
  rig.auth.queue("POST", StandInAuth::kRefreshGrant,
                 Reply::json(400, {{"error_code", "refresh_token_not_found"}}));
  ASSERT_FALSE(rig.dictate(take_audio(0.2, 1.0, 0.2), 1500ms));
  ASSERT_EQ(kept_files(rig), 2u);
  ASSERT_FALSE(rig.session->has_session());

  // The browser hand-off stores a new pair; the pages then ask for the account.
  auto pair = rig.auth.issue("ann@example.com");
  ASSERT_TRUE(rig.session->store_access_token(pair.access));
  ASSERT_TRUE(rig.session->store_refresh_token(pair.refresh));
  rig.backend.on("POST", "/transcribe", StandInBackend::relay_reply("kept", "Kept words."));
  auto state = std::make_shared<commands::CommandContext>();
  state->runtime = rig.runtime;
  state->store = rig.store;
  state->session = rig.session;
  state->take = rig.take;
  state->settings =
      std::make_shared<SettingsHolder>(rig.mp.files, rig.dir / "settings.json", rig.settings);
  AuthSession::Options options;
  options.config = {rig.auth.url(), "sb_publishable_test"};
  options.session = rig.session;
  options.clock = rig.mp.clock;
  options.runtime = rig.runtime;
  state->auth = std::make_shared<AuthSession>(std::move(options));
  std::promise<commands::CommandAnswer> answer;
  commands::CommandRequest request;
  request.name = "hydrate_identity";
  request.args = nlohmann::json::object();
  request.reply = [&answer](commands::CommandAnswer a) { answer.set_value(std::move(a)); };
  ASSERT_TRUE(commands::dispatch_command(state, std::move(request)));
  ASSERT_EQ(answer.get_future().wait_for(10s), std::future_status::ready);

  ASSERT_TRUE(eventually([&] { return kept_files(rig) == 0; }, 10s));
  EXPECT_NE(rows(rig).find("|Kept words.|ann@example.com\n"), std::string::npos) << rows(rig);
  EXPECT_TRUE(rig.injector->calls().empty());
}

// A sign-out while the key is still held: the take is kept for the account it was started
// under, and goes into that account's history when it signs in again.
TEST(TakeResend, ATakeKeepsTheAccountItWasStartedUnder) {
  TakeRig rig;
  {
    std::lock_guard lock(rig.mutex);
    rig.next_samples = take_audio(0.2, 1.0, 0.2);
  }
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.session->clear());
  rig.store->set_user_key(std::nullopt);
  rig.mp.clock->advance(1500ms);
  ASSERT_FALSE(rig.stop());
  const auto kept = TakeSpool(rig.mp.files, rig.dir.path()).list();
  ASSERT_EQ(kept.takes.size(), 1u);
  EXPECT_EQ(kept.takes[0].account, "ann@example.com");

  auto pair = rig.auth.issue("ann@example.com");
  ASSERT_TRUE(rig.session->store_access_token(pair.access));
  ASSERT_TRUE(rig.session->store_refresh_token(pair.refresh));
  rig.store->set_user_key("ann@example.com");
  rig.backend.on("POST", "/transcribe", StandInBackend::relay_reply("kept", "Kept words."));
  rig.take->resend_kept_takes();
  ASSERT_TRUE(eventually([&] { return kept_files(rig) == 0; }, 10s));
  EXPECT_NE(rows(rig).find("|Kept words.|ann@example.com\n"), std::string::npos) << rows(rig);
}

TEST(TakeResend, ATakeRefusedForGoodStaysAndIsReportedNotRetried) {
  TakeRig rig;
  rig.backend.queue("POST", "/transcribe",
                    Reply::json(422, {{"error", "audio too long for this plan"}}));
  const auto refused = rig.dictate(take_audio(0.2, 1.0, 0.2), 1500ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_app_error(refused.error()),
            "stt: audio too long for this plan — the recording was kept in the \"unsent\" folder "
            "of Sorvanel's data folder");
  EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 1u);
  const auto kept = TakeSpool(rig.mp.files, rig.dir.path()).list();
  ASSERT_EQ(kept.takes.size(), 1u);
  ASSERT_TRUE(kept.takes[0].refused);

  for (int i = 0; i < 2; ++i) {
    rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("ok", "Fine."));
    ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.0, 0.2), 1500ms));
  }
  // The next start of the program: the take is named once, and still not sent.
  auto restarted = Take::create(rig.take->services());
  restarted->resend_kept_takes();
  auto stranded = [&] {
    std::size_t n = 0;
    for (const auto& e : rig.app->events_named("sorv:error")) {
      n += e.payload.get<std::string>().find("could not be sent again") != std::string::npos;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return stranded() > 0; }, 10s));
  EXPECT_EQ(rig.app->events_named("sorv:error").back().payload,
            "1 kept dictations could not be sent again; they stay in the \"unsent\" folder of "
            "Sorvanel's data folder");
  restarted->resend_kept_takes();
  EXPECT_EQ(stranded(), 1u);
  EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 3u);
  EXPECT_EQ(kept_files(rig), 2u);
}

// The program is killed while a take records: its file holds the record and the samples up to
// the last batch. The next start (a process of its own over the same folder) measures, checks,
// cuts and encodes the take as its stop would have, sends it and stores its text once, with
// the time it was spoken, typing nothing. One that holds nothing said is deleted unsent.
TEST(TakeResend, ATakeKilledWhileItRecordedIsFinishedAndStoredAtTheNextStart) {
  struct Case {
    const char* name;
    std::vector<float> said;
    bool stored;
  };
  for (const Case& c : {Case{"speech", take_audio(0.3, 1.5, 0.3), true},
                        Case{"digital silence", std::vector<float>(32'000, 0.0f), false}}) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    auto take = quick_spooling_take(rig);
    {
      std::lock_guard lock(rig.mutex);
      rig.next_samples = c.said;
    }
    ASSERT_TRUE(rig.run(take->start_dictation()));
    const auto unsent = rig.dir / "unsent";
    auto raw_file = [&] {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(unsent, ec)) {
        if (e.path().extension() == ".pcm") return e.path();
      }
      return std::filesystem::path();
    };
    ASSERT_TRUE(eventually([&] { return file_size_or_0(raw_file()) == 2 * c.said.size(); }, 10s));

    // The disk as the kill leaves it, under the data folder of the next start.
    TakeRig next;
    copy_folder(unsent, next.dir / "unsent");
    next.backend.decode_uploads(true);
    ASSERT_TRUE(resend(*next.take));
    EXPECT_EQ(kept_files(next), 0u);
    EXPECT_TRUE(next.injector->calls().empty());
    const auto uploads = next.backend.decoded_uploads();
    const std::string history = rows(next);
    if (c.stored) {
      ASSERT_EQ(uploads.size(), 1u);
      // The spoken part and its margins: the quiet beyond 300 ms of the speech was cut.
      EXPECT_GE(uploads[0].size(), 16000u * 15 / 10);
      EXPECT_LE(uploads[0].size(), c.said.size());
      EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 1) << history;
      EXPECT_TRUE(history.starts_with("1700000002|")) << history;  // its start and 2.1 s
      EXPECT_EQ(next.app->events_named("sorv:recovered").size(), 1u);
    } else {
      EXPECT_TRUE(uploads.empty());
      EXPECT_EQ(history, "");
      EXPECT_TRUE(next.app->events_named("sorv:recovered").empty());
    }
    take->cancel_recording();
  }
}

// A take that is cancelled, too short, or holds nothing said leaves nothing on disk and
// uploads nothing; one whose upload fails keeps exactly the bytes it uploaded, encoded for the
// way it is sent: FLAC to the relay, WAV to the own-key services.
TEST(TakeResend, WhatATakeKeepsIsWhatItSent) {
  struct Ended {
    const char* name;
    std::vector<float> audio;
    bool cancel;
  };
  for (const Ended& c : {Ended{"cancelled", take_audio(0.2, 1.0, 0.2), true},
                         Ended{"digital silence", std::vector<float>(32'000, 0.0f), false},
                         Ended{"too short", std::vector<float>(800, 0.2f), false}}) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    auto take = quick_spooling_take(rig);
    {
      std::lock_guard lock(rig.mutex);
      rig.next_samples = c.audio;
    }
    ASSERT_TRUE(rig.run(take->start_dictation()));
    ASSERT_TRUE(eventually([&] { return kept_files(rig) == 2; }, 10s))  // record, samples
        << kept_files(rig);
    rig.mp.clock->advance(c.cancel ? 1500ms : 200ms);
    if (c.cancel) {
      take->cancel_recording();
    } else {
      ASSERT_TRUE(rig.run(take->stop_dictation()));
    }
    EXPECT_TRUE(eventually([&] { return kept_files(rig) == 0; }, 10s));
    EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 0u);
  }

  struct Failed {
    const char* name;
    bool own_keys;
    const char* extension;
  };
  for (const Failed& c : {Failed{"relay", false, ".flac"}, Failed{"own keys", true, ".wav"}}) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    // The provider knows another key: it refuses the take, as the relay's 503s do.
    sorv_test::StandInProvider groq(sorv_test::StandInProvider::Kind::Groq, "gsk-other");
    auto take = quick_spooling_take(rig, [&](TakeServices& s) {
      s.provider_hosts.groq = groq.url();
      s.provider_hosts.openai = groq.url();
    });
    if (c.own_keys) {
      rig.set_settings([](Settings& s) { s.proxy_url.reset(); });
      ASSERT_TRUE(rig.keys->set_secret(Provider::OpenAi, "sk-1"));
    }
    rig.backend.on("POST", "/transcribe", Reply::json(503, {{"error", "down"}}));
    {
      std::lock_guard lock(rig.mutex);
      rig.next_samples = take_audio(0.2, 1.0, 0.2);
    }
    ASSERT_TRUE(rig.run(take->start_dictation()));
    rig.mp.clock->advance(1500ms);
    ASSERT_FALSE(rig.run(take->stop_dictation()));
    const auto kept = TakeSpool(rig.mp.files, rig.dir.path()).list();
    ASSERT_EQ(kept.takes.size(), 1u);
    ASSERT_FALSE(kept.takes[0].unfinished);
    EXPECT_EQ(kept.takes[0].audio.extension(), c.extension);
    EXPECT_FALSE(std::filesystem::exists(kept.takes[0].raw));
    const std::string bytes = sorv_test::read_file(kept.takes[0].audio);
    const auto requests =
        c.own_keys ? groq.requests() : rig.backend.requests("POST", "/transcribe");
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
      const auto file = std::find_if(request.parts.begin(), request.parts.end(),
                                     [](const auto& part) { return part.name == "file"; });
      ASSERT_NE(file, request.parts.end());
      EXPECT_TRUE(file->content == bytes);
    }
  }
}

// Own keys, nobody signed in: a kept take (left unfinished by a crash, or kept after a failed
// transcription) is transcribed with the user's keys once nobody is signed in, and its text is
// offered (the notice with the text, paste-last), never typed on its own and never stored in a
// history; then its files go. While somebody is signed in it waits.
TEST(TakeResend, OwnKeysWithNobodySignedInOfferTheRecoveredText) {
  TakeRig rig;
  sorv_test::StandInProvider groq(sorv_test::StandInProvider::Kind::Groq, "gsk-1");
  groq.set_transcript(" recovered words ", "en");
  auto take = quick_spooling_take(rig, [&](TakeServices& s) {
    s.provider_hosts.groq = groq.url();
    s.provider_hosts.openai = groq.url();
    s.provider_hosts.anthropic = groq.url();
  });
  rig.set_settings([](Settings& s) {
    s.proxy_url.reset();
    s.polish_enabled = false;
  });
  ASSERT_TRUE(rig.keys->set_secret(Provider::Groq, "gsk-1"));
  TakeSpool spool(rig.mp.files, rig.dir.path());
  KeptTake older = kept_take(1'700'000'100'000, std::nullopt);
  older.mode = TakeMode::OwnKeys;
  ASSERT_TRUE(spool.keep(tone(16000), older));
  // The newer one as a crash left it: its raw samples only.
  KeptTake crashed = kept_take(1'700'000'200'000, std::nullopt);
  crashed.mode = TakeMode::OwnKeys;
  crashed.started_at_ms = 1'700'000'200'000;
  auto buffer = std::make_shared<dsp::SampleBuffer>();
  buffer->samples = take_audio(0.2, 1.2, 0.2);
  auto live = spool.begin(crashed, buffer, 10ms);
  ASSERT_TRUE(eventually([&] { return live->samples_written() == buffer->samples.size(); }, 10s));
  live->stop();
  live->wait_stopped();

  // Somebody is signed in: nobody's takes are not sent (the unfinished one is finished).
  ASSERT_TRUE(resend(*take));
  EXPECT_EQ(groq.count("POST", groq.stt_path()), 0u);
  EXPECT_EQ(spool.list().takes.size(), 2u);
  EXPECT_FALSE(spool.list().takes[1].unfinished);
  EXPECT_EQ(spool.list().takes[1].audio.extension(), ".wav");
  rig.store->set_user_key(std::nullopt);
  ASSERT_TRUE(rig.session->clear());
  ASSERT_TRUE(resend(*take));
  EXPECT_EQ(kept_files(rig), 0u);
  EXPECT_EQ(groq.count("POST", groq.stt_path()), 2u);
  EXPECT_EQ(rows(rig), "");
  EXPECT_TRUE(rig.injector->calls().empty());
  const auto told = rig.app->events_named("sorv:recovered");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload["count"], 2);
  EXPECT_EQ(told[0].payload["texts"],
            nlohmann::ordered_json::array({"recovered words", "recovered words"}));
  EXPECT_NE(told[0].payload["text"].get<std::string>().find("paste-last"), std::string::npos);
  // Paste-last pastes it: the newest dictation there is.
  take->paste_last();
  ASSERT_EQ(rig.injector->calls().size(), 1u);
  EXPECT_EQ(rig.injector->calls()[0].text, "recovered words");
}

// Notices of the start-up wait for the main window's first view: the batches recovered before
// it come as one notice, in the UI language of the moment it goes out; later ones at once.
TEST(TakeResend, RecoveredNoticesWaitForTheMainWindow) {
  TakeRig rig;
  auto notices = std::make_shared<platform::HeldNotices>(rig.app);
  auto take = quick_spooling_take(rig, [&](TakeServices& s) {
    s.post_notice = [notices](std::string event, std::function<nlohmann::ordered_json()> p) {
      notices->post(std::move(event), std::move(p));
    };
  });
  TakeSpool spool(rig.mp.files, rig.dir.path());
  rig.backend.on("POST", "/transcribe", StandInBackend::relay_reply("x", "Kept words."));
  // A file that belongs to no take is named too, after the first recovered take.
  std::filesystem::create_directories(spool.folder());
  sorv_test::write_file(spool.folder() / "take-20240101T000000Z-000003.flac", "old");
  for (int batch = 0; batch < 2; ++batch) {
    ASSERT_TRUE(spool.keep(tone(16000), kept_take(1'700'000'100'000 + batch, "ann@example.com")));
    ASSERT_TRUE(resend(*take));
    EXPECT_EQ(kept_files(rig), 1u);
  }
  EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 2u);
  EXPECT_TRUE(rig.app->events_named("sorv:recovered").empty());
  EXPECT_TRUE(rig.app->events_named("sorv:error").empty());

  rig.lang = "de";
  notices->page_listening();
  const auto told = rig.app->events_named("sorv:recovered");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload["count"], 2);
  EXPECT_EQ(told[0].payload["text"], "2 Diktate wiederhergestellt: Sie finden sie im Verlauf");
  const auto errors = rig.app->events_named("sorv:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].payload.get<std::string>().find("aufbewahrte Diktate"), std::string::npos);

  ASSERT_TRUE(spool.keep(tone(16000), kept_take(1'700'000'300'000, "ann@example.com")));
  ASSERT_TRUE(resend(*take));
  EXPECT_EQ(rig.app->events_named("sorv:recovered").size(), 2u);
}

// The folder keeps to its bounds: takes older than its age go, then the oldest while it holds
// more than its size; the take a live take still sends stays; the user is told how many went.
TEST(TakeResend, TheFolderOfKeptTakesKeepsToItsBounds) {
  TakeRig rig;
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  rig.mp.clock->now_wall().time_since_epoch())
                                  .count();
  constexpr std::int64_t kDay = 86'400'000;
  TakeSpool spool(rig.mp.files, rig.dir.path());
  // Bob's takes wait (another account): only the bounds remove them.
  std::vector<KeptTake> kept;
  for (std::int64_t age_days : {40, 31, 5, 4, 3, 2, 1}) {
    auto k = spool.keep(tone(16000), kept_take(now_ms - age_days * kDay, "bob@example.com"));
    ASSERT_TRUE(k);
    kept.push_back(*k);
  }
  // Room for the three newest.
  const SpoolContents before = spool.list();
  ASSERT_EQ(before.takes.size(), kept.size());
  std::uint64_t room = 0;
  for (std::size_t i = before.takes.size() - 3; i < before.takes.size(); ++i) {
    room += before.takes[i].bytes;
  }
  auto take = quick_spooling_take(rig, [&](TakeServices& s) {
    s.spool_bounds.max_age = std::chrono::hours(24 * 30);
    s.spool_bounds.max_bytes = room;
  });
  ASSERT_TRUE(resend(*take));
  const auto dropped = [&] {
    for (const auto& e : rig.app->events_named("sorv:error")) {
      if (e.payload.get<std::string>().find("were deleted") != std::string::npos) return e;
    }
    return platform::RecordingAppHandle::Event{};
  };
  ASSERT_FALSE(dropped().name.empty());
  // The two older than 30 days, then the oldest two beyond the room: the three newest stay.
  const SpoolContents left = spool.list();
  ASSERT_EQ(left.takes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(left.takes[i].id, kept[kept.size() - 3 + i].id);
  const std::size_t went = kept.size() - left.takes.size();
  EXPECT_TRUE(dropped().payload.get<std::string>().starts_with(std::to_string(went) + " kept"))
      << dropped().payload.dump();
  EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 0u);
}

// The program was killed while it replaced a take's file: the temporary copy it left goes with
// the next batch; one of a program still running (this one) stays.
TEST(TakeResend, CopiesLeftByAKilledWriteAreCleanedUp) {
  TakeRig rig;
  TakeSpool spool(rig.mp.files, rig.dir.path());
  KeptTake waiting = kept_take(1'700'000'100'000, "bob@example.com");  // waits for Bob
  auto kept = spool.keep(tone(16000), waiting);
  ASSERT_TRUE(kept);
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const auto temp_of = [&](const std::filesystem::path& file, pid_t pid) {
    return spool.folder() / ("." + file.filename().string() + ".tmp-" + std::to_string(pid) + "-3");
  };
  sorv_test::write_file(temp_of(kept->audio, dead), "half a file");
  sorv_test::write_file(temp_of(kept->record, dead), "{");
  sorv_test::write_file(temp_of(kept->record, ::getpid()), "{");
  ASSERT_TRUE(resend(*rig.take));
  EXPECT_FALSE(std::filesystem::exists(temp_of(kept->audio, dead)));
  EXPECT_FALSE(std::filesystem::exists(temp_of(kept->record, dead)));
  EXPECT_TRUE(std::filesystem::exists(temp_of(kept->record, ::getpid())));
  EXPECT_EQ(spool.list().takes.size(), 1u);
}

}  // namespace
}  // namespace sorv_lib
