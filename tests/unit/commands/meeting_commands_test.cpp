// The eight meeting commands through the real dispatcher, over memory doubles, a signed-in
// session and the stand-in backend.
#include "commands/meeting_commands.h"
#include "auth/session.h"
#include "auth/session_store.h"
#include "meeting/pending.h"
#include "meeting/stop.h"
#include "support/stand_in_server.h"
#include "unit/commands/command_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sorv_lib::platform::MemoryAudioDevice;
using sorv_lib::platform::OutputForm;

class MeetingCommands : public sorv_test::CommandFixture {
 protected:
  MeetingCommands() {
    sorv_lib::Settings s = sorv_lib::default_settings();
    s.proxy_url = backend.url();
    state->settings->hold(s);
    store = std::make_shared<sorv_lib::SessionStore>(mem.files, mem.protector);
    store->load(dir.path());
    const auto user = auth.add_user("ann@example.com", "pw");
    const auto pair = auth.issue(user.email);
    EXPECT_TRUE(store->store_access_token(pair.access));
    EXPECT_TRUE(store->store_refresh_token(pair.refresh));
    sorv_lib::AuthSession::Options options;
    options.config = {auth.url(), "sb_publishable_test"};
    options.session = store;
    options.clock =
        std::make_shared<sorv_lib::platform::FakeClock>(std::chrono::system_clock::now());
    options.runtime = state->runtime;
    options.telemetry = [](const std::string&, nlohmann::ordered_json) {};
    sorv_lib::install_session_store(store);
    sorv_lib::install_auth_session(std::make_shared<sorv_lib::AuthSession>(std::move(options)));
    backend.check_tokens_with(&auth);

    mic = MemoryAudioDevice::capture("Desk mic", 16000, 1, sorv_lib::platform::SampleFormat::F32,
                                     std::vector<float>(16000, 0.01f));
    mem.audio->add(mic);
    mem.audio->set_default_input(mic);
  }
  ~MeetingCommands() override {
    sorv_lib::meeting::stop_meeting_captures(*state->meeting);
    state->meeting_retry->wait_idle(10s);
    sorv_lib::install_auth_session(nullptr);
    sorv_lib::install_session_store(nullptr);
  }

  sorv_test::StandInAuth auth;
  sorv_test::StandInBackend backend;
  std::shared_ptr<sorv_lib::SessionStore> store;
  std::shared_ptr<MemoryAudioDevice> mic;
};

TEST_F(MeetingCommands, StateAndOutputAreAnsweredAtOnceTheRestIsSpawned) {
  for (const char* name : {"meeting_state", "output_kind"}) {
    auto inv = invoke(name);
    EXPECT_TRUE(inv.answered_at_once) << name;
  }
  EXPECT_TRUE(result_of("meeting_state").is_null());
  EXPECT_EQ(result_of("output_kind"), "unknown");  // no playback device
  auto out = MemoryAudioDevice::render("Speakers");
  mem.audio->set_default_output(out);
  for (auto [form, answer] :
       {std::pair{OutputForm::Headphones, "headphones"},
        std::pair{OutputForm::Speakers, "speakers"}, std::pair{OutputForm::Unknown, "unknown"}}) {
    out->form = form;
    EXPECT_EQ(result_of("output_kind"), answer);
  }
}

TEST_F(MeetingCommands, ListPagesAndRefusesArgumentsOfTheWrongType) {
  for (int i = 1; i <= 120; ++i) {
    backend.add_meeting({{"id", i}, {"kind", "in_person"}, {"started_at", "2024-03-01T10:00:00Z"}});
  }
  struct Case {
    json args;
    std::string target;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {json::object(), "/meetings?limit=50", 50},
      {{{"limit", 0}}, "/meetings?limit=1", 1},
      {{{"limit", 500}, {"offset", nullptr}}, "/meetings?limit=100", 100},
      {{{"offset", -3}}, "/meetings?limit=50", 50},
      {{{"limit", 50}, {"offset", 90}}, "/meetings?limit=100", 10},
      {{{"offset", std::numeric_limits<std::int64_t>::max()}}, "/meetings?limit=100", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    backend.clear_requests();
    auto list = result_of("list_meetings", c.args);
    EXPECT_EQ(list.size(), c.size);
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].target, c.target);
  }
  EXPECT_EQ(error_of("list_meetings", {{"limit", "5"}}),
            "invalid args `limit` for command `list_meetings`: invalid type: string \"5\", "
            "expected i64");
  EXPECT_EQ(
      error_of("delete_meeting"),
      "invalid args `id` for command `delete_meeting`: command delete_meeting missing required "
      "key id");
}

TEST_F(MeetingCommands, StartStopAndExportThroughThePageCommands) {
  EXPECT_EQ(result_of("start_meeting", {{"kind", "VIDEO_CALL"}}), nullptr);
  auto running = result_of("meeting_state");
  EXPECT_EQ(running["kind"], "in_person");
  EXPECT_EQ(running["id"], 1);
  EXPECT_EQ(backend.meeting(1)["output_kind"], "unknown");
  EXPECT_TRUE(state->take_started.get().has_value());

  // Cloud processing stays on while a meeting records.
  EXPECT_EQ(error_of("update_settings", {{"patch", {{"cloud_consent_version", 0}}}}),
            "Stop recording and wait for processing to finish before turning off cloud "
            "processing.");
  EXPECT_EQ(error_of("start_meeting", {{"kind", "in_person"}}), "A meeting is already recording.");

  ASSERT_TRUE(mem.audio->wait_until_played());
  auto stopped = result_of("stop_meeting");
  EXPECT_EQ(invoke("stop_meeting").get().json, R"("No meeting is recording.")");
  EXPECT_EQ(stopped["title"], "Weekly sync");
  EXPECT_EQ(backend.meeting_uploads(1).size(), 1u);
  EXPECT_FALSE(state->take_started.get().has_value());
  EXPECT_TRUE(result_of("meeting_state").is_null());
  EXPECT_FALSE(std::filesystem::exists(dir / "meetings" / "1"));
  // The answer keeps the record's key order.
  const auto raw = invoke("list_meetings", {{"limit", 1}}).get().json;
  EXPECT_TRUE(raw.starts_with(R"([{"id":1,"started_at":)")) << raw;

  auto path = result_of("export_meeting", {{"id", 1}, {"format", "PDF"}});
  EXPECT_EQ(path, (dir / "exports" / "Weekly sync-1.md").string());
  EXPECT_EQ(result_of("delete_meeting", {{"id", 1}}), nullptr);
  EXPECT_EQ(error_of("export_meeting", {{"id", 1}, {"format", "md"}}), "Meeting not found");
  EXPECT_EQ(result_of("cancel_meeting"), nullptr);
}

// Signing out ends a recording meeting (the pages then show the sign-in, with no way to stop
// it) and keeps its audio, which goes up once signed in again.
TEST_F(MeetingCommands, SigningOutEndsARecordingMeetingAndKeepsItsAudio) {
  EXPECT_EQ(result_of("start_meeting", {{"kind", "in_person"}}), nullptr);
  ASSERT_TRUE(mem.audio->wait_until_played());
  EXPECT_EQ(result_of("sign_out"), nullptr);
  EXPECT_TRUE(result_of("meeting_state").is_null());
  EXPECT_EQ(mem.audio->open_streams(), 0);
  const auto folder = dir / "meetings" / "1";
  EXPECT_TRUE(std::filesystem::exists(folder / "seg-me-00000.flac"));
  EXPECT_TRUE(sorv_lib::meeting::read_pending_record(*mem.files, folder));
  EXPECT_TRUE(backend.meeting_uploads(1).empty());

  sorv_lib::meeting::spawn_pending_retry(sorv_lib::commands::meeting_env(state));
  ASSERT_TRUE(state->meeting_retry->wait_idle(10s));
  EXPECT_EQ(backend.meeting_uploads(1).size(), 1u);
  EXPECT_EQ(backend.meeting(1)["status"], "finished");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
